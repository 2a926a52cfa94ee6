#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

// A connection object that its server ends when the server stops.
class ShutdownTarget {
  public:
    // Ends the connection as a normal end would (between requests at once, in the middle of a
    // reply once it is out). Runs on the server's strand; may be asked more than once.
    virtual void endAtShutdown() = 0;

  protected:
    ~ShutdownTarget() = default;
};

// The open connections of one server (handshakes, request readers, sessions), so that a
// stopping server can end each of them the way it ends any connection while its worker still
// runs, instead of dropping them with the io_context.
//
// Threads: entries join and leave on any thread (an object may be destroyed anywhere) under
// the mutex; endAll runs on the server's strand, where every target runs.
class ServerConnections {
  public:
    // What a connection object holds (as a member) while its connection is open. Leaving is
    // idempotent and also happens when the entry goes.
    class Entry {
      public:
        Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { leave(); }

        // Owner: a ShutdownTarget made by make_shared that holds this entry; it need not be
        // owned by a shared pointer yet (a constructor may join).
        template <typename Owner>
        void join(ServerConnections& connections, Owner& owner) {
            owner_ = &owner;
            lock_ = [](void* o) -> std::shared_ptr<ShutdownTarget> {
                // Null once the owner's destruction has begun.
                return std::static_pointer_cast<Owner>(
                    static_cast<Owner*>(o)->weak_from_this().lock());
            };
            connections.add(*this);
        }
        void leave();

      private:
        friend class ServerConnections;
        ServerConnections* connections_ = nullptr;
        Entry* previous_ = nullptr;
        Entry* next_ = nullptr;
        void* owner_ = nullptr;
        std::shared_ptr<ShutdownTarget> (*lock_)(void*) = nullptr;
    };

    ServerConnections() = default;
    // Entries still in (of objects that outlive their server) are let go.
    ~ServerConnections();
    ServerConnections(const ServerConnections&) = delete;
    ServerConnections& operator=(const ServerConnections&) = delete;

    // Asks every connection still open to end. On the server's strand.
    void endAll();
    // Connections open now. Any thread.
    std::size_t size() const;

  private:
    void add(Entry& entry);

    mutable std::mutex mutex_;
    Entry* first_ = nullptr;
    std::size_t size_ = 0;
};
