/*
 * Tests TitleHistory, which keeps the most recent titles newest first and holds at most
 * TitleHistory::kMaxEntries of them, and findAdMarker, which finds a duration after "VMAD" in a
 * title. The tests cover the bound, the wall-clock timestamps and concurrent adds and reads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "streaming/SourceTitle.h"
#include "streaming/TitleHistory.h"

// Adding eleven titles leaves song 11 at the front and song 2 at the back, so the bound drops song
// 1; times never increase from front to back.
TEST(TitleHistory, NewestFirstAndTheEleventhDropsTheOldest) {
    TitleHistory history;
    EXPECT_TRUE(history.entries().empty());
    EXPECT_FALSE(history.newestTime());
    for (int i = 1; i <= 11; ++i) {
        history.add("song " + std::to_string(i));
    }
    auto entries = history.entries();
    ASSERT_EQ(entries.size(), TitleHistory::kMaxEntries);
    EXPECT_EQ(history.newestTime(), entries.front().time);
    EXPECT_EQ(entries.front().title, "song 11");
    EXPECT_EQ(entries.back().title, "song 2");
    for (size_t i = 1; i < entries.size(); ++i) {
        EXPECT_GE(entries[i - 1].time, entries[i].time);
    }
}

// The timestamp must fall between two readings of system_clock taken just before and just after,
// both converted to 100-nanosecond ticks since the epoch.
TEST(TitleHistory, EntryTimeIsWallClockIn100nsTicks) {
    auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() /
                  100;
    TitleHistoryEntry entry("x");
    auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count() /
                 100;
    EXPECT_GE(entry.time, before);
    EXPECT_LE(entry.time, after);
}

TEST(TitleHistory, ConcurrentWritersAndReadersKeepTheBound) {
    TitleHistory history;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&history, t] {
            for (int i = 0; i < 2000; ++i) {
                history.add(std::to_string(t) + ":" + std::to_string(i));
                EXPECT_LE(history.entries().size(), TitleHistory::kMaxEntries);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 8000 adds from four threads must leave exactly kMaxEntries entries once every thread has
    // joined.
    EXPECT_EQ(history.size(), TitleHistory::kMaxEntries);
}

// A "VMAD" with no digits is skipped, the match is case-sensitive, and the first digits found
// decide even when they overflow 32 bits.
TEST(AdMarker, FirstMarkerWithDigitsDecides) {
    struct Case {
        const char* title;
        bool marker;
        uint32_t duration;
    };
    const Case cases[] = {
        {"Artist - Song VMAD30000", true, 30000},
        {"VMAD0", true, 0},
        {"xxVMAD12yyVMAD34", true, 12},
        {"VMAD then VMAD500", true, 500},
        {"VMAD", false, 0},
        {"VMADabc", false, 0},
        {"vmad100", false, 0},
        {"plain title", false, 0},
        {"VMAD4294967295", true, 4294967295u},
        {"VMAD4294967296", false, 0},                  // beyond 32 bits: plain title
        {"VMAD99999999999999999999 VMAD5", false, 0},  // the first match decides
    };
    for (const auto& c : cases) {
        // The starting value 7 would show whether a duration was written; it is checked only when
        // a marker is found.
        uint32_t duration = 7;
        EXPECT_EQ(findAdMarker(c.title, duration), c.marker) << c.title;
        if (c.marker) {
            EXPECT_EQ(duration, c.duration) << c.title;
        }
    }
}
