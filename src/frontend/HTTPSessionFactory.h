#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "foundation/AsioTypes.h"
#include "foundation/HeaderMap.h"
#include "foundation/TLSSocket.h"
#include "frontend/HTTPRequestType.h"
#include "frontend/HTTPResponder.h"
#include "frontend/RequestContext.h"
#include "frontend/RequestFraming.h"
#include "frontend/ServerConnections.h"

class ServerContext;

// The request reader: reads one HTTP/1.x request at a time from a connection, classifies it
// and hands it to the handler that the server's RequestHandlerTable has for its class (404
// when none takes it). The handler sees it as a RequestContext; the next request of a
// kept-alive connection starts from empty per-request state.
//
// When the server stops, a connection waiting for a request closes at once and one in the
// middle of a request closes after its reply (endAtShutdown).
//
// Threads: everything runs on the accepting server's strand; a handler whose work finishes
// elsewhere (a password check, a webhook, a source on another server) posts back to strand()
// before it touches the request.
class HTTPSessionFactory : public RequestContext,
                           public HTTPResponder<HTTPSessionFactory>,
                           public ShutdownTarget {
  public:
    HTTPSessionFactory(tls_socket_t socket, ServerContext* server, ssl_context_ptr clientContext);
    ~HTTPSessionFactory() override;

    void start();
    void endAtShutdown() override;

    // ---- reading and routing
    // Classifies the request line and keeps it (trimmed) as the request line.
    HTTPRequestType parseRequestLine(std::string_view line);
    // Method, path (aliases applied) and query string of the request line, and its class.
    HTTPRequestType classifyRequest(std::string_view line);
    // Parses the header block and runs the handler of the class.
    void dispatch(std::string_view headerBlock, HTTPRequestType type);

    // ---- RequestContext
    HeaderMap& headers() override { return requestHeaders(); }
    ServerContext& server() override { return *server_; }
    strand_t& strand() override { return *strand_; }
    ssl_context_ptr clientContext() const override { return clientContext_; }
    bool isTLS() const override { return socket_.isTLS(); }
    uint16_t localPort() const override;
    boost::asio::ip::tcp::endpoint localEndpoint(boost::system::error_code& ec) const override;
    boost::asio::ip::tcp::endpoint remoteEndpoint(boost::system::error_code& ec) const override;
    std::function<bool()> clientGoneProbe() override;
    std::chrono::steady_clock::time_point requestDeadline() const override;
    void detectKeepAlive() override;
    void writeHead(const ResponseHead& head, std::string_view body) override;
    void send(std::function<void()> completion) override {
        if (startReply()) {
            HTTPResponder::send(std::move(completion));
        }
    }
    void send(std::string text, std::function<void()> completion) override {
        if (startReply()) {
            HTTPResponder::send(std::move(text), std::move(completion));
        }
    }
    void sendFileReply(std::shared_ptr<vemo::async_file_handle> file, uint64_t offset,
                       uint64_t count) override;
    void sendBodyPiece(SharedConstBuffer piece, std::function<void()> completion) override;
    void setStatus(int newStatus) override { HTTPResponder::setStatus(newStatus); }
    void finishResponse() override;
    void close() override;
    bool isClosed() const override { return closed_.load(); }
    void endFailedRequest() override;
    void readRequestBody(std::size_t limit, BodyHandler done) override;
    std::string takeBufferedBytes() override;
    tls_socket_t releaseSocket() override;
    bool holdsSocket() const override { return socket_.valid(); }

    // ---- HTTPResponder's view of its owner
    ServerContext* responderServer() { return server_; }
    const std::string& responderPath() const { return path_; }
    tls_socket_t& responderSocket() { return socket_; }
    strand_t& responderStrand() { return *strand_; }
    void onResponderWriteError(const boost::system::error_code& ec) { onReadError(ec); }

  private:
    struct BodyReader;
    struct FileBody;

    std::shared_ptr<HTTPSessionFactory> sharedFromThis();
    // Reads the next request's line under a new request deadline; up to kIgnoredEmptyLines
    // empty lines before it are passed over (awaitRequestLine reads on after them).
    void readRequestLine();
    void awaitRequestLine();
    void onRequestLine(const boost::system::error_code& ec, std::size_t bytes);
    // A request line (414) or header block (431) that does not fit in the request buffer is
    // answered, then the connection closes. The rest of the head is read and dropped first (at
    // most kDroppedHeadLimit more bytes, under the request deadline; a head that does not end
    // within that is closed without a reply), so that the client's unread bytes do not reset
    // the connection under the reply. `dropped` counts what went so far.
    struct OversizedHead {
        int status;
        std::string_view reason;
    };
    void skipOversizedHead(OversizedHead refusal, std::size_t dropped);
    void applyPathAliases(std::string& requestPath);
    void readHeaders(HTTPRequestType type);
    void onHeaders(const boost::system::error_code& ec, std::size_t bytes, HTTPRequestType type);
    void onReadError(const boost::system::error_code& ec);
    void refuseOversizedHead(OversizedHead refusal);
    void onDeadline(const boost::system::error_code& ec);
    void resetRequestState();
    void armRequestDeadline();
    // The connection closes at `at` (onDeadline) unless the timer is moved or cancelled.
    void armDeadline(std::chrono::steady_clock::time_point at);
    void callHandler(HTTPRequestType type);
    // Answers a request that cannot be read as one of ours (another major version, no request
    // line, a missing, repeated or malformed host, a body whose end is unknown) and closes the
    // connection after the reply; false when it can be read.
    bool refuseUnreadableRequest(std::string_view headerBlock);
    // A method that no class takes for the path: 405 with the methods the path takes when HTTP
    // defines it, else 501.
    void refuseMethod();
    // Reads the body (readRequestBody without its deadline).
    void readBody(std::size_t limit, BodyHandler done);
    // Reads and drops the body of a kept-alive request that its handler did not read, then
    // reads the next request; a body too large or malformed closes the connection.
    void dropUnreadBody();
    // Whether the connection closes after a reply with this status, whatever the request asked:
    // an error reply sent before the body was read, an unread body too large to drop, or a
    // chunked body of a request older than HTTP/1.1 (which has no chunked framing, so a proxy
    // may read it another way).
    bool closesAfterReply(int replyStatus) const;
    std::size_t maxRequestBytes() const;
    // Notes that a reply is going out; false (nothing may be written) once a failed handler's
    // request has been answered.
    bool startReply();

    std::string requestBuffer_;
    tls_socket_t socket_;
    ssl_context_ptr clientContext_;
    ServerContext* server_;
    strand_t* strand_;
    boost::asio::steady_timer requestTimer_;
    // The deadline the request started with (the timer's is moved on while a reply is sent).
    std::chrono::steady_clock::time_point requestDeadline_ =
        std::chrono::steady_clock::time_point::max();
    // When the body of the request must have come whole (FrontendTimeouts::body after its head).
    std::chrono::steady_clock::time_point bodyDeadline_ =
        std::chrono::steady_clock::time_point::max();
    std::atomic<bool> closed_{false};
    uint64_t bodyBytes_ = 0;  // file body bytes of this reply, for the access log
    // How the request's body is delimited, and whether it has a body that nobody has read yet.
    RequestFraming framing_;
    bool bodyUnread_ = false;
    // The reply is over and the client said it sends nothing more: the close need not linger.
    bool clientSendsNoMore_ = false;
    // The empty lines passed over before this request's line.
    EmptyLines emptyLines_;
    RequestProtocol protocol_ = RequestProtocol::HTTP10;
    // Whether a reply to this request has begun to go out, and whether it is the 500 of a
    // failed handler (endFailedRequest).
    bool replyStarted_ = false;
    bool failureAnswered_ = false;
    // The authority of a target in absolute form, which replaces the Host field.
    std::optional<std::string> targetAuthority_;
    // Between requests or reading a request head: the server's stop closes the connection now.
    bool readingHead_ = false;
    // The server stops: no further request is read.
    bool stopping_ = false;
    // In the server's list while this reader holds an open connection.
    ServerConnections::Entry serverEntry_;
};
