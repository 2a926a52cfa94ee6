#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "audio/LoopPacer.h"
#include "audio/StreamAudioBuffer.h"
#include "audio/StreamAudioBufferReader.h"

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
    pacer.reset(2 * rate);
    EXPECT_EQ(pacer.allowance(start, 128), 2 * rate);
    pacer.sent(2 * rate);
    EXPECT_EQ(pacer.allowance(start, 128), 0u);
    EXPECT_EQ(pacer.allowance(start + kSecond / 2, 128), rate / 2);
    pacer.sent(1000);  // a step that took less than it could
    // Ten seconds in, with late steps all along: burst plus ten seconds of audio in total.
    EXPECT_EQ(pacer.allowance(start + 10 * kSecond, 128), 12 * rate - 2 * rate - 1000);

    pacer.reset(2 * 64 * 125u);
    EXPECT_EQ(pacer.allowance(start + 20 * kSecond, 64), 2 * 64 * 125u);
    // A bitrate that is not known (0) still paces, at the lowest rate.
    LoopPacer unknown;
    unknown.reset(0);
    EXPECT_EQ(unknown.allowance(start + kSecond, 0), 0u);
    EXPECT_EQ(unknown.allowance(start + 2 * kSecond, 0), 8 * 125u);
}

// The start burst on a looping file is what a listener of the same start point finds in a
// live mount's ring (128000 bytes): a player buffers as much before it starts either way.
TEST(LoopPacerTest, StartBurstsMatchALiveRing) {
    const std::pair<ReaderStartMode, uint64_t> cases[] = {
        {ReaderStartMode::Live, 1024},
        {ReaderStartMode::Low, 16000},
        {ReaderStartMode::Medium, 85334},
        {ReaderStartMode::High, 120000},  // the writer keeps a sixteenth
    };
    for (const auto& [mode, burst] : cases) {
        SCOPED_TRACE(static_cast<int>(mode));
        EXPECT_EQ(StreamAudioBufferReader::startDistanceOnFullRing(mode, 128000), burst);
        // A full live ring: a new reader starts that far behind the live edge.
        auto ring = std::make_shared<StreamAudioBuffer>(128000);
        const std::vector<uint8_t> bytes(300000, 0x55);
        ring->write(bytes.data(), bytes.size());
        StreamAudioBufferReader reader(ring, mode);
        EXPECT_EQ(reader.available(), burst);
    }
}
