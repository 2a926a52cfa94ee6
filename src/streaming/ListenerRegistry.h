#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/MountConfig.h"
#include "foundation/ServerConfig.h"
#include "logger/Logger.h"

// Every connected listener by id and by the mount of the source it is attached to, with the
// bulk operations on a mount's listeners. It never touches a listener's socket: each action
// on a listener is a call that the listener posts onto its own strand, and bulk operations
// make those calls after releasing the mutex.
//
// What it needs from a listener session (L) and a source session (S):
//   uint64_t L::listenerId() const;          fixed for the session's life
//   bool L::isClosed() const;                safe from any thread
//   bool L::isRelayClient() const;           fixed for the session's life
//   std::shared_ptr<S> L::source() const;    read only by addListener, which the listener's
//                                            own strand calls (or its creator before start)
//   void L::stop();  void L::moveToSource(std::shared_ptr<S>);
//   void L::postInsertAd(std::shared_ptr<Ad>);
//   std::string S::mount() const;  void S::disconnectAsync(bool noFallback);
// The registry keeps, for each listener, the mount and source it was registered under, so
// removal and lookups never read a listener's fields from another thread.
template <class Listener, class Source>
class BasicListenerRegistry {
  public:
    using listener_ptr = std::shared_ptr<Listener>;
    using source_ptr = std::shared_ptr<Source>;

    // The configuration tells which mounts are on-demand relays that stop without listeners.
    explicit BasicListenerRegistry(std::shared_ptr<const ServerConfig> config)
        : config_(std::move(config)) {}

    // Registers a listener under its id and its source's mount (and as a relay client of that
    // mount when it is one). A closed session is ignored. An id held by another session keeps
    // that session and registers nothing (returns false): a listener that cannot be removed
    // by its id must not sit in a mount's set.
    bool addListener(const listener_ptr& session) {
        if (!session || session->isClosed()) {
            return false;
        }
        source_ptr source = session->source();
        Entry entry{session, source ? std::string(source->mount()) : std::string(), source,
                    session->isRelayClient()};
        std::lock_guard lock(mutex_);
        auto [it, inserted] = byId_.try_emplace(session->listenerId(), entry);
        if (!inserted && it->second.session != session) {
            return false;
        }
        if (!inserted) {
            // Same session again: keep one registration, under its current source.
            unlinkLocked(it->second);
            it->second = entry;
        }
        byMount_[entry.mount].insert(session);
        if (entry.relayClient) {
            relayClients_[entry.mount].insert(session);
        }
        return true;
    }

    // Unregisters a listener: only this session, never another one registered under its id
    // (a session whose registration was refused must not take the registered one with it
    // when it ends). When that leaves its mount without listeners and the mount is an
    // enabled, on-demand, auto-stop relay, the relay is stopped (without fallback); the
    // configuration is read and the relay stopped after the mutex is released, and not when a
    // listener has joined the mount meanwhile.
    void removeListener(const Listener& session) {
        std::string mount;
        std::weak_ptr<Source> source;
        {
            std::lock_guard lock(mutex_);
            auto it = byId_.find(session.listenerId());
            if (it == byId_.end() || it->second.session.get() != &session) {
                return;
            }
            Entry entry = std::move(it->second);
            byId_.erase(it);
            if (!unlinkLocked(entry)) {
                return;
            }
            mount = std::move(entry.mount);
            source = entry.source;
        }
        auto config = config_->getMountConfig(mount);
        if (!config || !config->relayEnabled || !config->onDemand || !config->autoStop) {
            return;
        }
        if (listenerCount(mount) > 0) {
            return;
        }
        source_ptr relay = source.lock();
        if (!relay) {
            return;
        }
        LOG(LogLevel::Info, "{}: Zero listeners reached. Stopping relay.", mount);
        relay->disconnectAsync(true);
    }

    uint32_t listenerCount(const std::string& mount) const {
        std::lock_guard lock(mutex_);
        auto it = byMount_.find(mount);
        return it == byMount_.end() ? 0 : static_cast<uint32_t>(it->second.size());
    }

    // Relay clients are counted once, in their mount's set.
    uint32_t totalListenerCount() const {
        std::lock_guard lock(mutex_);
        uint32_t total = 0;
        for (const auto& [mount, sessions] : byMount_) {
            total += static_cast<uint32_t>(sessions.size());
        }
        return total;
    }

    // Calls visit(const Listener&) for every listener registered under the mount, in the
    // order of the mount's set, under the mutex: the visitor only copies what it needs and
    // must not call back into the registry or touch the listener's connection.
    template <class Visitor>
    void forEachListener(const std::string& mount, Visitor&& visit) const {
        std::lock_guard lock(mutex_);
        auto it = byMount_.find(mount);
        if (it == byMount_.end()) {
            return;
        }
        for (const auto& session : it->second) {
            const Listener& listener = *session;
            visit(listener);
        }
    }

    listener_ptr findListener(uint64_t listenerId) const {
        std::lock_guard lock(mutex_);
        auto it = byId_.find(listenerId);
        return it == byId_.end() ? listener_ptr{} : it->second.session;
    }

    // The source that the first listener registered under the mount is attached to (listeners
    // left behind by a source that went away), or empty.
    source_ptr findListenerSource(const std::string& mount) const {
        std::lock_guard lock(mutex_);
        auto it = byMount_.find(mount);
        if (it == byMount_.end() || it->second.empty()) {
            return {};
        }
        auto entry = byId_.find((*it->second.begin())->listenerId());
        return entry == byId_.end() ? source_ptr{} : entry->second.source.lock();
    }

    // Stops every listener of the mount; each unregisters itself when its close runs.
    void closeListeners(const std::string& mount) {
        for (const auto& session : sessionsOf(byMount_, mount)) {
            session->stop();
        }
    }

    // Stops the listeners of the mount that are other servers relaying it.
    void closeRelayClients(const std::string& mount) {
        for (const auto& session : sessionsOf(relayClients_, mount)) {
            session->stop();
        }
    }

    // Hands a midroll ad to every listener of the mount.
    template <class Ad>
    void insertAd(const std::string& mount, const std::shared_ptr<Ad>& ad) {
        for (const auto& session : sessionsOf(byMount_, mount)) {
            session->postInsertAd(ad);
        }
    }

    // Asks every listener of the mount to move to the target source. Each finishes its frame,
    // switches on its own strand and registers again under the target's mount.
    void moveListeners(const std::string& from, const source_ptr& target) {
        const std::string targetMount = target ? std::string(target->mount()) : std::string();
        std::vector<listener_ptr> sessions;
        {
            std::lock_guard lock(mutex_);
            const uint32_t count = listenerCount(from);
            if (targetMount == from) {
                LOG(LogLevel::Info, "{}: Source reconnected - keeping {} listeners", from, count);
            } else {
                LOG(LogLevel::Info, "{}: Moving {} listeners from {} to {}", from, count, from,
                    targetMount);
            }
            sessions = sessionsOf(byMount_, from);
        }
        for (const auto& session : sessions) {
            session->moveToSource(target);
        }
    }

    // Every registered listener.
    std::vector<listener_ptr> allListeners() const {
        std::lock_guard lock(mutex_);
        std::vector<listener_ptr> all;
        all.reserve(byId_.size());
        for (const auto& [id, entry] : byId_) {
            all.push_back(entry.session);
        }
        return all;
    }

    // Forgets every listener (the process is shutting down).
    void clear() {
        std::lock_guard lock(mutex_);
        byId_.clear();
        byMount_.clear();
        relayClients_.clear();
    }

  private:
    struct Entry {
        listener_ptr session;
        std::string mount;
        std::weak_ptr<Source> source;
        bool relayClient = false;
    };
    using mount_map = std::map<std::string, std::set<listener_ptr>>;

    // Takes an entry's session out of its mount's sets. Returns whether the mount has no
    // listeners left.
    bool unlinkLocked(const Entry& entry) {
        bool empty = false;
        if (auto it = byMount_.find(entry.mount); it != byMount_.end()) {
            it->second.erase(entry.session);
            if (it->second.empty()) {
                byMount_.erase(it);
                empty = true;
            }
        }
        if (entry.relayClient) {
            if (auto it = relayClients_.find(entry.mount); it != relayClients_.end()) {
                it->second.erase(entry.session);
                if (it->second.empty()) {
                    relayClients_.erase(it);
                }
            }
        }
        return empty;
    }

    std::vector<listener_ptr> sessionsOf(const mount_map& map, const std::string& mount) const {
        std::lock_guard lock(mutex_);
        auto it = map.find(mount);
        if (it == map.end()) {
            return {};
        }
        return {it->second.begin(), it->second.end()};
    }

    const std::shared_ptr<const ServerConfig> config_;
    // Recursive: operations call each other while holding it (moveListeners counts).
    mutable std::recursive_mutex mutex_;
    std::map<uint64_t, Entry> byId_;
    mount_map byMount_;
    mount_map relayClients_;
};

class HTTPListenerSession;
class HTTPSourceSession;

// The process-wide registry, owned by the server process and reached through every
// HTTPStreamingServer.
class ListenerRegistry : public BasicListenerRegistry<HTTPListenerSession, HTTPSourceSession> {
  public:
    using BasicListenerRegistry::BasicListenerRegistry;
};
