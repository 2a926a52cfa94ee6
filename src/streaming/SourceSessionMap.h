#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "process/StreamingException.h"

// Mount name to the source session that currently feeds it. The lock is held only for one
// lookup or change (or one walk), and no other lock is taken under it except by the status
// documents' walks.
template <class Session>
class BasicSourceSessionMap {
  public:
    using session_ptr = std::shared_ptr<Session>;

    // The mount's source; MountNotFoundException when it has none.
    session_ptr get(const std::string& mount) const {
        std::shared_lock lock(mutex_);
        auto it = sources_.find(mount);
        if (it == sources_.end()) {
            throw MountNotFoundException("No source connected for mount " + mount);
        }
        return it->second;
    }

    // The mount's source, or empty.
    session_ptr find(const std::string& mount) const {
        std::shared_lock lock(mutex_);
        auto it = sources_.find(mount);
        return it == sources_.end() ? session_ptr{} : it->second;
    }

    // The mount's entry becomes the session (added or replaced).
    void set(const std::string& mount, session_ptr session) {
        std::unique_lock lock(mutex_);
        sources_[mount] = std::move(session);
    }

    void erase(const std::string& mount) {
        std::unique_lock lock(mutex_);
        sources_.erase(mount);
    }

    // Removes the mount's entry only while it is this session, in one exclusive hold: a source
    // that was replaced never removes its successor, even when the successor is mapped between
    // a lookup and the removal. Returns whether it removed the entry.
    bool eraseIfCurrent(const std::string& mount, const Session* session) {
        std::unique_lock lock(mutex_);
        auto it = sources_.find(mount);
        if (it == sources_.end() || it->second.get() != session) {
            return false;
        }
        sources_.erase(it);
        return true;
    }

    // Calls visit(mount, session) for every entry in mount order under the shared lock. The
    // visitor must not change this map.
    template <class Visitor>
    void forEach(Visitor&& visit) const {
        std::shared_lock lock(mutex_);
        for (const auto& [mount, session] : sources_) {
            visit(mount, session);
        }
    }

    // Empties the map and returns what it held, so that the caller lets the sessions go
    // outside the lock.
    std::map<std::string, session_ptr> takeAll() {
        std::map<std::string, session_ptr> taken;
        std::unique_lock lock(mutex_);
        taken.swap(sources_);
        return taken;
    }

    size_t size() const {
        std::shared_lock lock(mutex_);
        return sources_.size();
    }

  private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, session_ptr> sources_;
};

class HTTPSourceSession;

// The process-wide map, owned by the server process and shared by every HTTPStreamingServer.
class SourceSessionMap : public BasicSourceSessionMap<HTTPSourceSession> {};
