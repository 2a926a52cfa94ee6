#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>

#include "foundation/AsioTypes.h"
#include "foundation/ChunkedBodyDecoder.h"
#include "foundation/HeaderMap.h"
#include "foundation/TLSSocket.h"
#include "frontend/HTTPResponder.h"
#include "frontend/ServerConnections.h"
#include "logger/Logger.h"

class ServerContext;

class ServerConfig;

// Who sent a request (resolveClientOrigin).
struct ClientOrigin {
    // The client's address in its canonical text (canonicalAddressText: an IPv4-mapped
    // address as IPv4): what logs, webhooks, status documents and statistics name.
    std::string address;
    // When a trusted proxy named the client by something that is no address ("unknown", an
    // empty field, two addresses in one entry), that text; `address` is then the proxy's, the
    // only address known. What the client's password failures count under, so that they never
    // count against the proxy's own clients. Empty when the client is known by its address.
    std::optional<std::string> name;
};

// The client of a request. When the peer is a trusted proxy (icecast.trusted-proxies),
// "x-forwarded-for" is read from the right, past the trusted proxies: the first other entry
// (or the leftmost, when all are trusted). An entry names its address bare, with a port, or
// bracketed (forwardedAddressText); one that names none is the client's name, and nothing left
// of it is believed. A request without the field, or from any other peer, is the peer's.
ClientOrigin resolveClientOrigin(const HeaderMap& headers,
                                 const boost::asio::ip::tcp::endpoint& remote,
                                 const ServerConfig& config);
// The address of resolveClientOrigin.
void resolveClientAddress(const HeaderMap& headers, const boost::asio::ip::tcp::endpoint& remote,
                          const ServerConfig& config, std::string& out);

// The request a session is made from.
struct SessionRequest {
    ServerContext* server = nullptr;  // its worker context and strand run the session
    std::string requestLine{};
    std::string path{};
    HeaderMap headers{};
    // Bytes the request reader read past the end of the header block.
    std::string bufferedBody{};
};

// Base of every connection that outlives one request (sources, listeners, HLS listeners,
// server-sent events). It owns the connection once a request handler moved it in: it keeps the
// inactivity deadline, closes exactly once and writes the access-log line for the whole session.
// All of its handlers run on the accepting server's strand.
//
// A session may also have no connection at all (a relay source pulls its stream through a
// client of its own, an audio-file source reads a file): it has no deadline, reads and writes
// nothing, and its close still runs once and writes the access-log line with the request line
// it was given.
//
// Derived sessions:
//  - call start() (or arm their own deadline with setTimeout) from their own start;
//  - move the deadline with setTimeout() while data flows;
//  - read the request body (a source's audio) with readBody(): the bytes that arrived with the
//    request head come first, and a "Transfer-Encoding: chunked" body arrives de-chunked;
//  - send through HTTPResponder (writeHead + send) or their own write chain, one write in
//    flight at a time;
//  - route every I/O error to onIoError(); override onClosed() for end-of-session work.
//
// A session with a connection is in its server's list of open connections until it closes:
// a stopping server ends it with endAtShutdown (close(), unless a derived session ends
// otherwise).
class HTTPSession : public std::enable_shared_from_this<HTTPSession>,
                    public HTTPResponder<HTTPSession>,
                    public ShutdownTarget {
  public:
    using ReadHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

    HTTPSession(tls_socket_t socket, SessionRequest request);
    // A session without a connection.
    explicit HTTPSession(SessionRequest request);
    virtual ~HTTPSession();

    // Posts close() to the strand (it always runs later, never inside the caller).
    virtual void stop();
    // Arms the inactivity deadline (not without a connection).
    virtual void start();
    // Called once by close() after the access-log line; empty here.
    virtual void onClosed(const AccessLogEntry& entry);
    // Closes once: cancels the deadline, shuts the connection down (a TLS connection that has
    // not failed with a close_notify first; the lingering way unless closingLinger says
    // otherwise), writes the access log and calls onClosed, all on the strand (at once when
    // called there, else posted).
    virtual void close();
    void endAtShutdown() override { close(); }

    // Moves the inactivity deadline to now + the given time. A deadline that has already fired
    // (or was never armed) is not revived.
    void setTimeout(unsigned seconds);
    void setTimeout(std::chrono::nanoseconds timeout);
    // The configured inactivity time (15 s unless injected for tests).
    static std::chrono::nanoseconds inactivityTimeout();

    void onDeadline(const boost::system::error_code& ec);
    // Every read or write error ends the session; nothing is logged.
    void onIoError(const boost::system::error_code& ec);

    // The acknowledgement of an accepted source: "HTTP/1.1 100 Continue" and "HTTP/1.1 200 OK"
    // for an HTTP/1.1 request that expects 100-continue (expectsContinue), else "HTTP/1.0 200
    // OK". Status 200.
    // `onSent` (may be empty) runs on the strand once the bytes are written. Nothing without a
    // connection.
    void sendSourceResponse(std::function<void()> onSent = {});

    // Reads the next request-body bytes into `buffer`. Completion on the strand with the count
    // of payload bytes (never 0 on success); end of a chunked body or of the connection gives
    // boost::asio::error::eof; malformed chunk framing gives boost::asio::error::invalid_argument.
    // At most one readBody in flight at a time. Without a connection: eof at once.
    void readBody(boost::asio::mutable_buffer buffer, ReadHandler handler);

    bool isClosed() const { return closed_.load(); }
    bool hasConnection() const { return socket_.valid(); }
    // Fixed at construction (resolveClientAddress; "0.0.0.0" without a connection), so it may
    // be read from any thread.
    const std::string& getClientAddress() const { return clientAddress_; }
    // Whole seconds since the session was created (monotonic clock, truncated), or since a
    // relay's latest upstream connection.
    int64_t connectedSeconds() const;
    // The creation time (a relay's: its latest connection): wall-clock 100-nanosecond ticks
    // since 1970-01-01 UTC. Any thread.
    int64_t createdWallTime() const { return startWallTime_.load(std::memory_order_relaxed); }
    // The fields of the request that opened the session (lower-case names); fixed once the
    // session runs.
    const HeaderMap& getRequestHeaders() const { return requestHeaders(); }
    strand_t& getStrand() { return *strand_; }
    ServerContext* getServer() const { return server_; }

    // HTTPResponder's view of its owner.
    ServerContext* responderServer() { return server_; }
    const std::string& responderPath() const { return path_; }
    tls_socket_t& responderSocket() { return socket_; }
    strand_t& responderStrand() { return *strand_; }
    bool isHeadRequest() const;
    void onResponderWriteError(const boost::system::error_code& ec) { onIoError(ec); }

  protected:
    // How close() ends the connection: the lingering way, so that a reply still on its way
    // is not cut by a reset (waited for as long as the client takes it within the inactivity
    // time); a session that sends nothing at its end may close at once.
    virtual LingerLimits closingLinger() const;
    // Arms the inactivity deadline at now + timeout, also for a session without a connection
    // (an HLS player is closed when it stops asking for playlists).
    void startDeadline(std::chrono::nanoseconds timeout);
    // Counts the session's time from now on (a relay's new upstream connection); status
    // documents on other threads see either the old or the new start.
    void restartClocks();

    std::atomic<bool> closed_{false};
    strand_t* strand_;
    tls_socket_t socket_;
    // Made by the first start(): listeners keep their deadline without it.
    std::unique_ptr<boost::asio::steady_timer> inactivityTimer_;
    ServerContext* server_;
    boost::asio::ip::tcp::endpoint remoteEndpoint_;
    std::string requestLine_;
    std::string path_;
    uint64_t bytesSent_ = 0;
    // Set at construction; a relay restarts both (restartClocks) while others read them.
    std::atomic<int64_t> startTime_;      // steady clock, nanoseconds
    std::atomic<int64_t> startWallTime_;  // 100 ns units since 1970-01-01 UTC
    // Set by the constructors only (see getClientAddress).
    std::string clientAddress_ = "0.0.0.0";

  private:
    void closeConnection();
    void writeAccessLog(bool callHook);
    void armDeadline();
    void readBodyFromSocket(boost::asio::mutable_buffer buffer, ReadHandler handler);

    // Only a request that has a body to read (a source's audio) needs this: bytes that came
    // with the head, and the chunk framing of a chunked body.
    struct BodyState {
        std::string buffered;
        bool chunked = false;
        ChunkedBodyDecoder decoder;
    };
    bool bodyIsChunked() const { return body_ && body_->chunked; }
    std::unique_ptr<BodyState> body_;
    ServerConnections::Entry serverEntry_;
};
