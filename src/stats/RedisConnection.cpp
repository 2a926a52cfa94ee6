/*
 * Keeps one pipelined RESP connection to Redis on a single executor. Commands are serialized into
 * outgoing_ and written one batch at a time, and each reply read is matched in order to the front
 * of pending_, the queue of owed replies. The state moves from Idle to Connecting and then
 * Connected. A failure moves it to Waiting, and after retryDelay it goes back to Connecting, until
 * close() sets Closed. generation_ grows whenever a connection is dropped. Each socket and timer
 * callback carries the generation it started in, so a callback from an abandoned socket returns
 * without touching the new one, and holds shared_from_this.
 */
#include "stats/RedisConnection.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

RedisConnection::RedisConnection(asio::any_io_executor executor,
                                 std::chrono::steady_clock::duration retryDelay,
                                 std::chrono::steady_clock::duration replyTimeout)
    : executor_(executor),
      socket_(executor),
      retryTimer_(executor),
      retryDelay_(retryDelay),
      replyTimer_(executor),
      replyTimeout_(replyTimeout) {}

RedisConnection::~RedisConnection() = default;

void RedisConnection::connect(const std::string& address, uint16_t port, status_handler_t onConnect,
                              status_handler_t onDisconnect) {
    // Only the first call connects; later calls, including any after close(), are ignored.
    if (state_ != State::Idle) {
        return;
    }
    // An unparsable address does not throw: the error is kept in addressError_, and each attempt
    // fails with it through the retry path.
    endpoint_ = tcp::endpoint(asio::ip::make_address(address, addressError_), port);
    onConnect_ = std::move(onConnect);
    onDisconnect_ = std::move(onDisconnect);
    startConnect();
}

void RedisConnection::startConnect() {
    state_ = State::Connecting;
    auto self = shared_from_this();
    uint64_t generation = generation_;
    if (addressError_) {
        // Posted rather than called, so onConnect never runs from inside connect().
        asio::post(executor_,
                   [self, generation] { self->onConnectDone(generation, self->addressError_); });
        return;
    }
    socket_.async_connect(endpoint_, [self, generation](const boost::system::error_code& ec) {
        self->onConnectDone(generation, ec);
    });
}

void RedisConnection::onConnectDone(uint64_t generation, const boost::system::error_code& ec) {
    // Drops the result of an older attempt or one arriving after close().
    if (generation != generation_ || state_ != State::Connecting) {
        return;
    }
    // A failed attempt closes the socket and reports the error to onConnect. onDisconnect is not
    // called, since nothing was connected.
    if (ec) {
        closeSocket();
        state_ = State::Waiting;
        if (onConnect_) {
            onConnect_(ec);
        }
        scheduleRetry();
        return;
    }
    state_ = State::Connected;
    boost::system::error_code ignored;
    // Small pipelined commands are not held back by Nagle's algorithm; a failure to set the option
    // is ignored.
    socket_.set_option(tcp::no_delay(true), ignored);
    parser_.reset();
    startRead();
    if (onConnect_) {
        onConnect_(ec);
    }
}

void RedisConnection::scheduleRetry() {
    // A close() in between leaves the state Closed, which stops the retries.
    if (state_ != State::Waiting) {
        return;
    }
    auto self = shared_from_this();
    uint64_t generation = generation_;
    retryTimer_.expires_after(retryDelay_);
    retryTimer_.async_wait([self, generation](const boost::system::error_code& ec) {
        if (!ec && generation == self->generation_ && self->state_ == State::Waiting) {
            self->startConnect();
        }
    });
}

void RedisConnection::send(const RedisCommand& command, reply_handler_t onReply) {
    send(std::vector<RedisCommand>{command}, std::move(onReply));
}

void RedisConnection::send(const std::vector<RedisCommand>& commands, reply_handler_t onReply) {
    auto handler = std::make_shared<reply_handler_t>(std::move(onReply));
    // One owed entry per command, all sharing one handler, each with its own reply deadline; seven
    // GETs give seven entries and seven handler calls.
    pending_t entries(commands.size(),
                      Owed{handler, std::chrono::steady_clock::now() + replyTimeout_});
    // Refusals are reported later through the executor, never from inside send.
    if (state_ != State::Connected) {
        failLater(std::move(entries), asio::error::not_connected);
        return;
    }
    // A batch that would take the queue of owed replies past kMaxPendingReplies is refused whole.
    if (pending_.size() + commands.size() > kMaxPendingReplies) {
        failLater(std::move(entries), asio::error::no_buffer_space);
        return;
    }
    size_t before = outgoing_.size();
    for (const auto& command : commands) {
        if (!appendRedisCommand(outgoing_, command)) {
            // Removes the bytes already appended for this batch, so the stream never holds half a
            // batch.
            outgoing_.resize(before);
            failLater(std::move(entries), asio::error::no_memory);
            return;
        }
    }
    pending_.insert(pending_.end(), entries.begin(), entries.end());
    watchReplies();
    startWrite();
}

void RedisConnection::watchReplies() {
    // A single timer is aimed at the oldest owed reply. Deadlines are set at send time with one
    // fixed timeout, so later entries fall due no earlier.
    if (replyTimerRunning_ || pending_.empty() || state_ != State::Connected) {
        return;
    }
    replyTimerRunning_ = true;
    auto self = shared_from_this();
    uint64_t generation = generation_;
    replyTimer_.expires_at(pending_.front().due);
    replyTimer_.async_wait([self, generation](const boost::system::error_code& ec) {
        self->onReplyDeadline(generation, ec);
    });
}

void RedisConnection::onReplyDeadline(uint64_t generation, const boost::system::error_code& ec) {
    if (generation != generation_) {
        return;  // a timer of a connection given up since; the flag was cleared then
    }
    replyTimerRunning_ = false;
    if (ec || state_ != State::Connected || pending_.empty()) {
        return;
    }
    // The entry the timer was set for may have been answered meanwhile; if the current front is
    // not yet due, the timer is re-armed for it.
    if (std::chrono::steady_clock::now() < pending_.front().due) {
        watchReplies();  // the reply it waited for came: wait for the next one
        return;
    }
    // An overdue reply gives up the whole connection, and every owed reply fails with timed_out.
    lost(make_error_code(asio::error::timed_out));
}

void RedisConnection::startWrite() {
    // One write at a time; bytes queued in the meantime are sent when onWritten calls back here.
    if (writeInFlight_ || outgoing_.empty() || state_ != State::Connected) {
        return;
    }
    // The write owns its bytes, so a write of an abandoned socket cannot see the next ones.
    auto bytes = std::make_shared<std::string>();
    bytes->swap(outgoing_);
    writeInFlight_ = true;
    auto self = shared_from_this();
    uint64_t generation = generation_;
    asio::async_write(socket_, asio::buffer(*bytes),
                      [self, generation, bytes](const boost::system::error_code& ec, size_t) {
                          self->onWritten(generation, ec);
                      });
}

void RedisConnection::onWritten(uint64_t generation, const boost::system::error_code& ec) {
    if (generation != generation_) {
        return;
    }
    writeInFlight_ = false;
    if (ec) {
        lost(ec);
        return;
    }
    startWrite();
}

void RedisConnection::startRead() {
    auto self = shared_from_this();
    uint64_t generation = generation_;
    socket_.async_read_some(asio::buffer(readBuffer_),
                            [self, generation](const boost::system::error_code& ec, size_t length) {
                                self->onRead(generation, ec, length);
                            });
}

void RedisConnection::onRead(uint64_t generation, const boost::system::error_code& ec,
                             size_t length) {
    if (generation != generation_) {
        return;
    }
    if (ec) {
        lost(ec);
        return;
    }
    parser_.feed(readBuffer_.data(), length);
    // One read may complete several replies; each goes to the oldest owed entry.
    while (auto reply = parser_.next()) {
        if (pending_.empty()) {
            // A reply nobody asked for: the replies no longer match the commands.
            lost(make_error_code(boost::system::errc::protocol_error));
            return;
        }
        // Popped before the call, so a handler that sends new commands appends behind a queue that
        // is already up to date.
        auto handler = std::move(pending_.front().handler);
        pending_.pop_front();
        if (*handler) {
            (*handler)({}, *reply);
        }
        if (generation != generation_) {
            return;  // the handler closed the connection
        }
    }
    // Checked after the complete replies are drained; malformed input drops the connection.
    if (parser_.failed()) {
        lost(make_error_code(boost::system::errc::protocol_error));
        return;
    }
    startRead();
}

void RedisConnection::lost(const boost::system::error_code& ec) {
    // A second error from the same failure finds Waiting and returns.
    if (state_ != State::Connected) {
        return;
    }
    state_ = State::Waiting;
    // onDisconnect runs first, then every owed handler synchronously. The retry follows unless one
    // of them called close().
    pending_t failed = dropConnection();
    if (onDisconnect_) {
        onDisconnect_(ec);
    }
    for (const auto& owed : failed) {
        if (*owed.handler) {
            (*owed.handler)(ec, RedisReply{});
        }
    }
    scheduleRetry();
}

RedisConnection::pending_t RedisConnection::dropConnection() {
    // Raising the generation first makes every outstanding callback of this socket stale.
    ++generation_;
    replyTimer_.cancel();
    replyTimerRunning_ = false;
    closeSocket();
    parser_.reset();
    // Swapping with an empty string releases the buffer's memory, not only its contents.
    std::string().swap(outgoing_);
    writeInFlight_ = false;
    pending_t failed;
    failed.swap(pending_);
    return failed;
}

void RedisConnection::close() {
    if (state_ == State::Closed) {
        return;
    }
    state_ = State::Closed;
    retryTimer_.cancel();
    // Owed replies fail with operation_aborted through the executor, after close() has returned.
    failLater(dropConnection(), asio::error::operation_aborted);
}

void RedisConnection::closeSocket() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void RedisConnection::failLater(pending_t handlers, const boost::system::error_code& ec) {
    // Nothing is posted when every handler is empty, as with fire-and-forget commands.
    bool anyHandler = std::any_of(handlers.begin(), handlers.end(), [](const Owed& owed) {
        return static_cast<bool>(*owed.handler);
    });
    if (!anyHandler) {
        return;
    }
    asio::post(executor_, [handlers = std::move(handlers), ec] {
        for (const auto& owed : handlers) {
            if (*owed.handler) {
                (*owed.handler)(ec, RedisReply{});
            }
        }
    });
}
