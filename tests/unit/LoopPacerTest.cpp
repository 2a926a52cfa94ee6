#include <gtest/gtest.h>

#include "streaming/LoopPacer.h"

namespace {
constexpr int64_t kSecond = 1000000000;
}

// A listener on a looping file gets its start burst at once and then exactly the stream
// rate, however late its steps run: what it was not sent when a step was late comes with the
// next one, and nothing beyond.
TEST(LoopPacerTest, BurstThenStreamRateWithoutDrift) {
    LoopPacer pacer;
    const int64_t start = 5 * kSecond;
    const uint64_t rate = 128 * 125;  // 128 kbps in bytes per second
    EXPECT_EQ(pacer.allowance(start, 128), 2 * rate);
    pacer.sent(2 * rate);
    EXPECT_EQ(pacer.allowance(start, 128), 0u);
    EXPECT_EQ(pacer.allowance(start + kSecond / 2, 128), rate / 2);
    pacer.sent(1000);  // a step that took less than it could
    // Ten seconds in, with late steps all along: burst plus ten seconds of audio in total.
    EXPECT_EQ(pacer.allowance(start + 10 * kSecond, 128), 12 * rate - 2 * rate - 1000);

    pacer.reset();
    EXPECT_EQ(pacer.allowance(start + 20 * kSecond, 64), 2 * 64 * 125u);
    // A bitrate that is not known (0) still paces, at the lowest rate.
    LoopPacer unknown;
    EXPECT_EQ(unknown.allowance(start, 0), 2 * 8 * 125u);
}
