/*
 * Keeps a bounded, newest-first list of titles behind one mutex: add stamps and trims it, and
 * every reader copies or peeks under the same lock.
 */
#include "streaming/TitleHistory.h"
#include "foundation/Clock.h"

#include <chrono>

TitleHistoryEntry::TitleHistoryEntry(std::string t) : title(std::move(t)), time(wallNow100ns()) {}

void TitleHistory::add(const std::string& title) {
    // The entry and its clock read are made before locking, so the lock covers only the deque
    // change.
    TitleHistoryEntry entry(title);
    std::lock_guard lock(mutex_);
    entries_.push_front(std::move(entry));
    while (entries_.size() > kMaxEntries) {
        entries_.pop_back();
    }
}

std::vector<TitleHistoryEntry> TitleHistory::entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

std::size_t TitleHistory::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::optional<int64_t> TitleHistory::newestTime() const {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) {
        return std::nullopt;
    }
    return entries_.front().time;
}
