#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include "foundation/LingeringClose.h"

namespace tls_detail {

// The descriptor and, on a TLS connection, OpenSSL's state for it. OpenSSL reads and writes
// the non-blocking descriptor itself (through a BIO that sends and receives on it directly):
// it holds a record buffer only while a record is in flight, and the bytes are encrypted
// straight from the caller's blocks into that buffer.
//
// Lives on the heap, so that moving a tls_socket_t never moves it under an operation in flight;
// every operation holds a reference, so that it outlives a lingering close that takes it over.
// Every step of an operation runs on the connection's strand: OpenSSL is never entered from two
// places at once, even with a read and a write pending together.
struct Connection {
    explicit Connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    boost::asio::ip::tcp::socket socket;
    SSL* ssl = nullptr;  // null on a plain connection
    // errno of the last failed send or receive, for an error OpenSSL reports as a system one.
    int ioErrno = 0;
    // A call failed for good (a protocol error, a reset, a truncation): no close_notify may
    // follow it.
    bool failed = false;
    // A record is written in part: OpenSSL holds the rest until the same write is repeated,
    // and sends nothing else before it.
    bool writePending = false;
    // Taken over by a lingering close (set on the owner's strand before it starts): a
    // completion of the owner's that was already queued finds the connection closed and
    // leaves OpenSSL's state to the close.
    bool handedOver = false;
};

// What one attempt at a TLS step came to: done (with its result), or the readiness of the
// descriptor it waits for before it is tried again (OpenSSL may need to read during a write
// and to write during a read).
enum class Wait { None, Readable, Writable };
struct Attempt {
    boost::system::error_code ec{};
    std::size_t bytes = 0;
    Wait wait = Wait::None;
};

// Blocks of one write considered per call; a longer sequence goes on in the next call.
constexpr std::size_t kMaxGather = 16;
struct Gather {
    std::array<boost::asio::const_buffer, kMaxGather> blocks{};
    std::size_t count = 0;
    std::span<const boost::asio::const_buffer> span() const { return {blocks.data(), count}; }
};

template <typename ConstBufferSequence>
Gather gather(const ConstBufferSequence& buffers) {
    Gather out;
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && out.count < kMaxGather;
         ++it) {
        boost::asio::const_buffer block(*it);
        if (block.size() > 0) {
            out.blocks[out.count++] = block;
        }
    }
    return out;
}

template <typename MutableBufferSequence>
boost::asio::mutable_buffer firstNonEmpty(const MutableBufferSequence& buffers) {
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
        boost::asio::mutable_buffer block(*it);
        if (block.size() > 0) {
            return block;
        }
    }
    return {};
}

Attempt attemptHandshake(Connection& connection);
Attempt attemptRead(Connection& connection, boost::asio::mutable_buffer buffer);
// SSL_write of the gathered blocks: a block of a full record or more goes as it is, smaller
// blocks are packed into one record. A write that has to wait is retried with the same bytes
// (the caller keeps them, as every write does until it completes).
Attempt attemptWrite(Connection& connection, std::span<const boost::asio::const_buffer> blocks);
// One SSL_shutdown call: sends our close_notify (or the rest of it), never waits for the
// peer's. Done, or a wait for room in the socket.
Attempt attemptCloseNotify(Connection& connection);
// Whether a close_notify may be sent: the handshake is done, nothing failed, no record is
// written in part and no alert went out yet.
bool mayCloseNotify(const Connection& connection);
// Frees OpenSSL's state of a connection that makes no TLS call any more (a lingering close
// once its close_notify is out); a plain connection is left as it is.
void releaseTLSState(Connection& connection);

// One asynchronous TLS operation: tries its step and waits for the readiness the step asks for
// until it is done. The step runs on the handler's executor (the connection's strand), never
// inside the call that starts the operation, which also never completes inside that call.
template <typename Step, bool WithBytes>
class Operation {
  public:
    Operation(std::shared_ptr<Connection> connection, Step step)
        : connection_(std::move(connection)), step_(std::move(step)) {}

    template <typename Self>
    void operator()(Self& self, boost::system::error_code waitError = {}) {
        if (!started_) {
            // The first attempt runs after a post, on the handler's executor.
            started_ = true;
            boost::asio::post(std::move(self));
            return;
        }
        if (waitError) {
            complete(self, waitError, 0);
            return;
        }
        const Attempt attempt = step_(*connection_);
        if (attempt.wait != Wait::None) {
            connection_->socket.async_wait(attempt.wait == Wait::Readable
                                               ? boost::asio::socket_base::wait_read
                                               : boost::asio::socket_base::wait_write,
                                           std::move(self));
            return;
        }
        complete(self, attempt.ec, attempt.bytes);
    }

  private:
    template <typename Self>
    static void complete(Self& self, const boost::system::error_code& ec, std::size_t bytes) {
        if constexpr (WithBytes) {
            self.complete(ec, bytes);
        } else {
            (void)bytes;
            self.complete(ec);
        }
    }

    std::shared_ptr<Connection> connection_;
    Step step_;
    bool started_ = false;
};

}  // namespace tls_detail

// One connection's socket: a plain TCP socket or a TLS connection over TCP, with the TLS context
// it was built on. The TLS side drives OpenSSL on the non-blocking descriptor itself, waiting for
// the descriptor's readiness with the socket's async_wait.
//
// Threads: every operation and every completion of one socket runs on one strand (its owner's);
// a read and a write may be pending at the same time. At most one write chain is in flight, and
// the bytes of a write stay valid and unchanged until it completes.
class tls_socket_t {
  public:
    using tcp_socket = boost::asio::ip::tcp::socket;
    using executor_type = tcp_socket::executor_type;
    using lowest_layer_type = tcp_socket;
    using handshake_type = boost::asio::ssl::stream_base::handshake_type;

    tls_socket_t() = default;
    // A fresh, unconnected TLS or plain socket (outgoing connections).
    tls_socket_t(boost::asio::io_context& ioContext,
                 std::shared_ptr<boost::asio::ssl::context> context, bool ssl);
    // Always TLS: the given TCP socket carries a new TLS connection.
    tls_socket_t(tcp_socket socket, std::shared_ptr<boost::asio::ssl::context> context);
    // TLS or plain, taking over an accepted socket.
    tls_socket_t(tcp_socket socket, std::shared_ptr<boost::asio::ssl::context> context, bool ssl);
    // Always TLS, fresh and unconnected.
    tls_socket_t(boost::asio::io_context& ioContext,
                 std::shared_ptr<boost::asio::ssl::context> context);

    tls_socket_t(tls_socket_t&&) noexcept = default;
    tls_socket_t& operator=(tls_socket_t&& other) noexcept;
    tls_socket_t(const tls_socket_t&) = delete;
    tls_socket_t& operator=(const tls_socket_t&) = delete;
    ~tls_socket_t();

    // False for a moved-from or default-constructed object.
    bool valid() const { return connection_ != nullptr; }
    bool isTLS() const { return ssl_; }

    executor_type get_executor() { return lowest_layer().get_executor(); }
    tcp_socket& lowest_layer() { return connection_->socket; }
    const tcp_socket& lowest_layer() const { return connection_->socket; }

    bool is_open() const { return valid() && lowest_layer().is_open(); }
    boost::asio::ip::tcp::endpoint remote_endpoint(boost::system::error_code& ec) const;
    boost::asio::ip::tcp::endpoint local_endpoint(boost::system::error_code& ec) const;

    // A plain socket becomes a TLS connection on the socket's context (a connection whose TLS
    // state is made once its first bytes arrive). No I/O may be pending. False when OpenSSL
    // could not make the state; the socket then stays plain.
    bool upgradeToTLS();

    // Outgoing TLS: the server name sent (SNI) and the name or address the peer's certificate
    // must match. An error when OpenSSL refuses the name.
    boost::system::error_code setPeerHostName(const std::string& host);

    // Whether the peer has closed or reset the connection, asked without reading or waiting.
    // The probe may be called on any thread; it holds the descriptor's number only, so once
    // the socket is closed it may answer about whatever the number then names. Empty for a
    // moved-from socket.
    std::function<bool()> hangUpProbe();

    // Shuts the TCP connection down in both directions and closes it; errors are ignored.
    // On TLS nothing more is sent: for a connection that failed or that is given up.
    void shutdownAndClose();
    // Ends a connection that finishes normally (its reply is over, or the peer sent its own
    // close_notify) so that everything sent reaches the peer: on TLS our close_notify goes out
    // first, so that the peer can tell the end from a truncation, then the connection is
    // closed the lingering way (lingerAndClose), which reads and drops what the peer still
    // sends for a bounded time instead of resetting the connection under the reply. Not after
    // a failed call, not before the handshake is done and not while a record is written in
    // part (the peer could not read what follows it): those close at once. This socket is
    // closed at once either way, and pending operations end with operation_aborted. The
    // peer's close_notify is never waited for.
    void closeNotifyAndClose(const LingerLimits& limits = {});
    void close(boost::system::error_code& ec);

    // The TLS handshake in the given role. Only on a TLS socket.
    template <typename HandshakeToken>
    auto async_handshake(handshake_type type, HandshakeToken&& token) {
        prepareHandshake(type);
        auto step = [](tls_detail::Connection& c) { return tls_detail::attemptHandshake(c); };
        return boost::asio::async_compose<HandshakeToken, void(boost::system::error_code)>(
            tls_detail::Operation<decltype(step), false>(connection_, step), token,
            connection_->socket);
    }

    template <typename MutableBufferSequence, typename ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        if (!ssl_) {
            return connection_->socket.async_read_some(buffers, std::forward<ReadToken>(token));
        }
        auto step = [buffers](tls_detail::Connection& c) {
            return tls_detail::attemptRead(c, tls_detail::firstNonEmpty(buffers));
        };
        return boost::asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
            tls_detail::Operation<decltype(step), true>(connection_, step), token,
            connection_->socket);
    }

    template <typename ConstBufferSequence, typename WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        if (!ssl_) {
            return connection_->socket.async_write_some(buffers, std::forward<WriteToken>(token));
        }
        auto step = [buffers](tls_detail::Connection& c) {
            return tls_detail::attemptWrite(c, tls_detail::gather(buffers).span());
        };
        return boost::asio::async_compose<WriteToken, void(boost::system::error_code, std::size_t)>(
            tls_detail::Operation<decltype(step), true>(connection_, step), token,
            connection_->socket);
    }

    // Writes what the connection takes now, without waiting: the bytes written, or
    // would_block when it takes none. A plain socket writes as its own non-blocking mode says.
    // On TLS a write that has to wait must be repeated with the same bytes first.
    template <typename ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        if (!ssl_) {
            return connection_->socket.write_some(buffers, ec);
        }
        const tls_detail::Attempt attempt =
            tls_detail::attemptWrite(*connection_, tls_detail::gather(buffers).span());
        if (attempt.wait != tls_detail::Wait::None) {
            ec = boost::asio::error::would_block;
            return 0;
        }
        ec = attempt.ec;
        return attempt.bytes;
    }

  private:
    // OpenSSL's state for this connection, in this socket's TLS context.
    bool makeTLSState();
    void prepareHandshake(handshake_type type);

    std::shared_ptr<boost::asio::ssl::context> context_;
    std::shared_ptr<tls_detail::Connection> connection_;
    bool ssl_ = false;
};
