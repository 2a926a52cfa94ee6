#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "stats/RedisProtocol.h"

// One pipelined connection to a Redis server on an Asio TCP socket, kept up by itself.
//
// Commands are encoded as RESP arrays of bulk strings and queued in one send buffer; one
// write is in flight at a time and carries everything queued meanwhile. Replies come back in
// command order, so each reply goes to the oldest waiting handler. Every command gets exactly
// one call of its handler: with the reply, or with an error when the command could not be
// sent or its connection went away before the reply came (so nothing waiting on Redis is left
// hanging by a lost connection).
//
// A Redis that takes the connection and then stops answering (stopped, swapped out, wedged),
// or answers slower than it is asked, is caught by the reply deadline: each reply must come
// within replyTimeout of its command, whatever arrives meanwhile; otherwise the connection
// counts as lost (timed_out) and is made again. A reply beyond RedisReplyLimits (a broken or
// hostile server) ends the connection too (protocol_error), and what was held of it is freed
// at once.
//
// Not thread-safe: every call and every handler runs on the executor given to the
// constructor, which must not run handlers on two threads at once (a strand, or the one
// thread of a worker's io_context). The io_context must outlive the object.
class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
  public:
    using status_handler_t = std::function<void(const boost::system::error_code&)>;
    // Called once per command: an error code and an empty reply when there is no reply.
    using reply_handler_t =
        std::function<void(const boost::system::error_code&, const RedisReply&)>;

    // Commands waiting for their replies at most; more fail at once (no_buffer_space), so a
    // Redis that stops reading cannot make the queue grow without bound.
    static constexpr size_t kMaxPendingReplies = 65536;

    static constexpr std::chrono::seconds kDefaultReplyTimeout{5};

    RedisConnection(boost::asio::any_io_executor executor,
                    std::chrono::steady_clock::duration retryDelay,
                    std::chrono::steady_clock::duration replyTimeout = kDefaultReplyTimeout);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // Connects to address (IPv4 or IPv6 text) and port, and stays connected until close():
    // onConnect runs after every attempt (an error when it failed), onDisconnect when an
    // established connection is lost; after either, a new attempt follows retryDelay later.
    // Only the first call does anything.
    void connect(const std::string& address, uint16_t port, status_handler_t onConnect,
                 status_handler_t onDisconnect);

    // True from an established TCP connection until it is lost or closed; replies (an AUTH
    // included) may still be outstanding.
    bool isConnected() const { return state_ == State::Connected; }

    // Queues one command, or several in one write with one handler called once per reply
    // in command order. The handler may be empty. When not connected (or the queue is full)
    // the handler is called with the error later, never from inside send().
    void send(const RedisCommand& command, reply_handler_t onReply);
    void send(const std::vector<RedisCommand>& commands, reply_handler_t onReply);

    // Ends the connection for good: stops retrying; handlers of unanswered commands are
    // called later with operation_aborted.
    void close();

  private:
    enum class State { Idle, Connecting, Connected, Waiting, Closed };
    // A command sent and not answered yet: its handler, and when its reply is due.
    struct Owed {
        std::shared_ptr<reply_handler_t> handler;
        std::chrono::steady_clock::time_point due;
    };
    using pending_t = std::deque<Owed>;

    void startConnect();
    void onConnectDone(uint64_t generation, const boost::system::error_code& ec);
    void scheduleRetry();
    void startWrite();
    void onWritten(uint64_t generation, const boost::system::error_code& ec);
    void startRead();
    void onRead(uint64_t generation, const boost::system::error_code& ec, size_t length);
    void lost(const boost::system::error_code& ec);
    // Starts the reply deadline (the oldest owed reply's) when replies are owed and it is not
    // running.
    void watchReplies();
    // Lets go of the socket, the parser's bytes and the commands not yet written; returns the
    // handlers still owed a reply.
    pending_t dropConnection();
    void onReplyDeadline(uint64_t generation, const boost::system::error_code& ec);
    void closeSocket();
    void failLater(pending_t handlers, const boost::system::error_code& ec);

    boost::asio::any_io_executor executor_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer retryTimer_;
    std::chrono::steady_clock::duration retryDelay_;
    boost::asio::steady_timer replyTimer_;
    std::chrono::steady_clock::duration replyTimeout_;
    // Set to the oldest owed reply's due time; when it fires after that reply came, it waits
    // again for the next one.
    bool replyTimerRunning_ = false;
    boost::asio::ip::tcp::endpoint endpoint_;
    boost::system::error_code addressError_;
    status_handler_t onConnect_;
    status_handler_t onDisconnect_;
    State state_ = State::Idle;
    // Bumped whenever the socket is given up: completions of an older socket are ignored.
    uint64_t generation_ = 0;
    // Encoded commands not yet handed to a write; the write in flight owns its own bytes.
    std::string outgoing_;
    bool writeInFlight_ = false;
    // One entry per command sent and not yet answered, oldest first (so also the first due);
    // the commands of one send() share their handler.
    pending_t pending_;
    RedisReplyParser parser_;
    std::array<char, 16384> readBuffer_;
};
