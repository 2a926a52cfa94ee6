#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One title a source had, with the wall-clock time it was set.
struct TitleHistoryEntry {
    // Stamps the entry with the system clock's current time.
    explicit TitleHistoryEntry(std::string title);
    TitleHistoryEntry(std::string title, int64_t time) : title(std::move(title)), time(time) {}

    std::string title;  // as received, ad marker included
    int64_t time;       // 100-nanosecond ticks since 1970-01-01 UTC
};

// The last titles of a source, newest first. It has its own lock, taken alone: the metadata
// history document reads it while the source's title changes on another thread.
class TitleHistory {
  public:
    static constexpr std::size_t kMaxEntries = 10;

    TitleHistory() = default;
    ~TitleHistory() = default;
    TitleHistory(const TitleHistory&) = delete;
    TitleHistory& operator=(const TitleHistory&) = delete;

    // Puts the title at the front; the oldest entries beyond kMaxEntries are dropped.
    void add(const std::string& title);
    // A copy of the entries, newest first.
    std::vector<TitleHistoryEntry> entries() const;
    std::size_t size() const;
    // The time of the newest entry; empty while there is none.
    std::optional<int64_t> newestTime() const;

  private:
    mutable std::mutex mutex_;
    std::deque<TitleHistoryEntry> entries_;
};
