/*
 * Keeps a server's live connections in an intrusive doubly linked list, guarded by one mutex, so
 * that every connection can be ended at shutdown. Entries join through add and unlink themselves
 * with leave. endAll collects the owners it can still lock while holding the mutex, then ends them
 * after releasing it. The destructor detaches any entries still listed, so that their later leave
 * does nothing.
 */
#include "frontend/ServerConnections.h"

#include <vector>

ServerConnections::~ServerConnections() {
    std::lock_guard lock(mutex_);
    for (Entry* entry = first_; entry != nullptr;) {
        Entry* next = entry->next_;
        entry->connections_ = nullptr;
        entry->previous_ = entry->next_ = nullptr;
        entry = next;
    }
}

void ServerConnections::add(Entry& entry) {
    std::lock_guard lock(mutex_);
    // An entry that is already listed is not added twice, and the count stays right.
    if (entry.connections_ != nullptr) {
        return;
    }
    entry.connections_ = this;
    entry.previous_ = nullptr;
    entry.next_ = first_;
    if (first_ != nullptr) {
        first_->previous_ = &entry;
    }
    first_ = &entry;
    ++size_;
}

void ServerConnections::Entry::leave() {
    if (connections_ == nullptr) {
        return;
    }
    ServerConnections& connections = *connections_;
    std::lock_guard lock(connections.mutex_);
    if (previous_ != nullptr) {
        previous_->next_ = next_;
    } else {
        connections.first_ = next_;
    }
    if (next_ != nullptr) {
        next_->previous_ = previous_;
    }
    previous_ = next_ = nullptr;
    connections_ = nullptr;
    --connections.size_;
}

void ServerConnections::endAll() {
    // Asked outside the lock: ending a connection makes it leave.
    std::vector<std::shared_ptr<ShutdownTarget>> targets;
    {
        std::lock_guard lock(mutex_);
        targets.reserve(size_);
        for (Entry* entry = first_; entry != nullptr; entry = entry->next_) {
            // An entry whose owner can no longer be locked is skipped.
            if (auto target = entry->lock_(entry->owner_)) {
                targets.push_back(std::move(target));
            }
        }
    }
    for (const auto& target : targets) {
        target->endAtShutdown();
    }
}

std::size_t ServerConnections::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}
