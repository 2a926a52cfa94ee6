#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "streaming/SourceStartWaiters.h"

namespace {

// Requests on several workers join a source that is still coming while it settles: every
// request that was kept hears exactly once, with the outcome, and one that came too late is
// told so and hears nothing (it goes on with whatever the mount has then).
TEST(SourceStartWaiters, EveryKeptRequestHearsOnceAndALateOneIsToldSo) {
    for (bool ready : {true, false}) {
        constexpr int kThreads = 4;
        constexpr int kPerThread = 2000;
        SourceStartWaiters waiters;
        struct Heard {
            std::atomic<int> ready{0};
            std::atomic<int> failed{0};
            bool kept = false;
        };
        std::vector<std::unique_ptr<Heard>> heard;
        for (int i = 0; i < kThreads * kPerThread; ++i) {
            heard.push_back(std::make_unique<Heard>());
        }
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) {
                }
                for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
                    Heard* h = heard[i].get();
                    h->kept = waiters.add([h] { h->ready.fetch_add(1); },
                                          [h] { h->failed.fetch_add(1); });
                }
            });
        }
        go.store(true);
        ready ? waiters.ready() : waiters.failed();
        // A second outcome changes nothing.
        ready ? waiters.failed() : waiters.ready();
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_TRUE(waiters.settled());
        for (const auto& h : heard) {
            EXPECT_EQ(h->ready.load(), h->kept && ready ? 1 : 0);
            EXPECT_EQ(h->failed.load(), h->kept && !ready ? 1 : 0);
        }
        EXPECT_FALSE(waiters.add([] { FAIL(); }, [] { FAIL(); }));
    }
}

// A persistent relay is never waited for.
TEST(SourceStartWaiters, NothingIsKeptWhenNothingIsComing) {
    SourceStartWaiters waiters(true);
    EXPECT_FALSE(waiters.add([] { FAIL(); }, [] { FAIL(); }));
    waiters.ready();
    waiters.failed();
}

}  // namespace
