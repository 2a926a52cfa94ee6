#include "frontend/HTTPSession.h"
#include "foundation/Clock.h"
#include "foundation/HeaderFields.h"
#include "foundation/QueryString.h"

#include <cstring>
#include <limits>

#include "foundation/AddressText.h"
#include "foundation/ServerConfig.h"
#include "frontend/FrontendTimeouts.h"
#include "frontend/HTTPResponderImpl.h"
#include "frontend/RequestFraming.h"
#include "logger/Logger.h"

namespace asio = boost::asio;

ClientOrigin resolveClientOrigin(const HeaderMap& headers, const asio::ip::tcp::endpoint& remote,
                                 const ServerConfig& config) {
    ClientOrigin origin{.address = canonicalAddressText(remote.address()), .name = {}};
    auto it = headers.find("x-forwarded-for");
    if (it == headers.end() || !config.isTrustedProxy(origin.address)) {
        return origin;
    }
    // Each proxy appends the address it took the request from, so the list is believed from
    // the right only, for as long as the entries are our own proxies: the first other entry
    // is the client's. Whatever lies left of it the client wrote itself.
    std::string_view rest = it->second;
    std::string client;
    while (!rest.empty()) {
        const size_t comma = rest.rfind(',');
        const std::string_view entry =
            trimWhitespace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
        if (entry.empty()) {
            continue;  // runs of "," count as one
        }
        auto address = forwardedAddressText(entry);
        if (!address) {
            // Our proxy did not know the client's address, or wrote it in a way of its own:
            // the client is known by that text alone, and nothing left of it is believed.
            origin.name = std::string(entry);
            return origin;
        }
        // One text per address (an IPv4-mapped one as IPv4), so that one address keys one
        // entry and matches the proxies however either was written.
        client = std::move(*address);
        if (!config.isTrustedProxy(client)) {
            break;
        }
    }
    if (client.empty()) {
        origin.name = std::string();  // a field without any entry names nobody
    } else {
        origin.address = std::move(client);
    }
    return origin;
}

void resolveClientAddress(const HeaderMap& headers, const asio::ip::tcp::endpoint& remote,
                          const ServerConfig& config, std::string& out) {
    out = resolveClientOrigin(headers, remote, config).address;
}

HTTPSession::HTTPSession(tls_socket_t sock, SessionRequest request)
    : strand_(&request.server->getStrand()),
      socket_(std::move(sock)),
      server_(request.server),
      requestLine_(std::move(request.requestLine)),
      path_(std::move(request.path)),
      startTime_(steadyNowNanos()),
      startWallTime_(wallNow100ns()) {
    requestHeaders() = std::move(request.headers);
    boost::system::error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    remoteEndpoint_ = ec ? asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0) : endpoint;
    // Resolved here, before the session can be registered anywhere: status documents on other
    // threads read the address, which therefore never changes after construction.
    if (socket_.valid()) {
        resolveClientAddress(requestHeaders(), remoteEndpoint_, server_->config(), clientAddress_);
        serverEntry_.join(server_->connections(), *this);
    }
    const bool chunked =
        toLowerASCII(headerOrEmpty(requestHeaders(), "transfer-encoding")) == "chunked";
    if (chunked || !request.bufferedBody.empty()) {
        body_ = std::make_unique<BodyState>();
        body_->buffered = std::move(request.bufferedBody);
        body_->chunked = chunked;
    }
}

HTTPSession::HTTPSession(SessionRequest request)
    : HTTPSession(tls_socket_t(), std::move(request)) {}

HTTPSession::~HTTPSession() {
    serverEntry_.leave();
    if (!closed_.exchange(true)) {
        // Perhaps off the strand, or with the io_context shutting down: nothing may start
        // here that would run later.
        if (inactivityTimer_) {
            inactivityTimer_->cancel();
        }
        socket_.shutdownAndClose();
        writeAccessLog(false);
    }
}

int64_t HTTPSession::connectedSeconds() const {
    return (steadyNowNanos() - startTime_.load(std::memory_order_relaxed)) / 1000000000;
}

void HTTPSession::restartClocks() {
    startTime_.store(steadyNowNanos(), std::memory_order_relaxed);
    startWallTime_.store(wallNow100ns(), std::memory_order_relaxed);
}

bool HTTPSession::isHeadRequest() const {
    return requestLine_.rfind("HEAD ", 0) == 0;
}

std::chrono::nanoseconds HTTPSession::inactivityTimeout() {
    return FrontendTimeouts::get().inactivity;
}

LingerLimits HTTPSession::closingLinger() const {
    return frontendLinger(inactivityTimeout());
}

void HTTPSession::start() {
    if (!hasConnection()) {
        return;
    }
    startDeadline(inactivityTimeout());
}

void HTTPSession::startDeadline(std::chrono::nanoseconds timeout) {
    if (!inactivityTimer_) {
        inactivityTimer_ = std::make_unique<asio::steady_timer>(server_->getIoContext());
    }
    inactivityTimer_->expires_at(saturatingDeadline(timeout));
    armDeadline();
}

void HTTPSession::armDeadline() {
    inactivityTimer_->async_wait(asio::bind_executor(
        *strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
            self->onDeadline(ec);
        }));
}

void HTTPSession::setTimeout(unsigned seconds) {
    setTimeout(std::chrono::seconds(seconds));
}

void HTTPSession::setTimeout(std::chrono::nanoseconds timeout) {
    // expires_at cancels a pending wait; only then is a new wait started, so a deadline that
    // has fired is never revived.
    if (!inactivityTimer_) {
        return;
    }
    std::size_t cancelled = inactivityTimer_->expires_at(saturatingDeadline(timeout));
    if (cancelled > 0) {
        armDeadline();
    }
}

void HTTPSession::onDeadline(const boost::system::error_code& ec) {
    if (ec) {
        return;
    }
    if (!closed_.load()) {
        close();
    }
}

void HTTPSession::onIoError(const boost::system::error_code&) {
    close();
}

void HTTPSession::stop() {
    asio::post(*strand_, [self = shared_from_this()]() { self->close(); });
}

void HTTPSession::onClosed(const AccessLogEntry&) {}

void HTTPSession::close() {
    if (closed_.exchange(true)) {
        return;
    }
    // Everything runs on the strand (at once when already there): a close requested from
    // another thread must not read the counters the session's handlers are writing.
    asio::dispatch(*strand_, [self = shared_from_this()]() {
        self->closeConnection();
        self->writeAccessLog(true);
    });
}

void HTTPSession::closeConnection() {
    serverEntry_.leave();
    if (inactivityTimer_) {
        inactivityTimer_->cancel();
    }
    socket_.closeNotifyAndClose(closingLinger());
}

void HTTPSession::writeAccessLog(bool callHook) {
    static const std::string dash = "-";
    const std::string& referer = headerOr(requestHeaders(), "referer", dash);
    const std::string& userAgent = headerOr(requestHeaders(), "user-agent", dash);
    float duration = static_cast<float>(
        (steadyNowNanos() - startTime_.load(std::memory_order_relaxed)) / 1000000000);
    const std::string requestLine = redactPasswordParameters(requestLine_);
    const std::string shownReferer = redactPasswordParameters(referer);
    const AccessLogEntry entry{
        clientAddress_, requestLine, status(), static_cast<int64_t>(bytesSent_),
        shownReferer,   userAgent,   duration};
    logAccess(entry);
    if (callHook) {
        onClosed(entry);
    }
}

void HTTPSession::sendSourceResponse(std::function<void()> onSent) {
    if (!hasConnection()) {
        return;
    }
    static const std::string continueThenOk =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n";
    static const std::string ok10 = "HTTP/1.0 200 OK\r\n\r\n";
    bool http11 = requestLine_.find("HTTP/1.1") != std::string::npos;
    const bool continueAsked = expectsContinue(headerOrEmpty(requestHeaders(), "expect"));
    const std::string& text = (http11 && continueAsked) ? continueThenOk : ok10;
    setStatus(200);
    auto self = shared_from_this();
    asio::dispatch(*strand_, [this, self, &text, onSent = std::move(onSent)]() mutable {
        // The texts are constants, so they outlive the write.
        asio::async_write(
            socket_, asio::buffer(text),
            asio::bind_executor(*strand_, [this, self, onSent = std::move(onSent)](
                                              const boost::system::error_code& ec, std::size_t n) {
                if (ec) {
                    onIoError(ec);
                    return;
                }
                (void)n;
                if (onSent) {
                    onSent();
                }
            }));
    });
}

void HTTPSession::readBody(asio::mutable_buffer buffer, ReadHandler handler) {
    if (!hasConnection() || (bodyIsChunked() && body_->decoder.finished())) {
        asio::post(*strand_, [handler = std::move(handler)]() { handler(asio::error::eof, 0); });
        return;
    }
    if (body_ && !body_->buffered.empty() && buffer.size() > 0) {
        std::string& buffered = body_->buffered;
        std::size_t n = std::min(buffer.size(), buffered.size());
        char* out = static_cast<char*>(buffer.data());
        std::memcpy(out, buffered.data(), n);
        buffered.erase(0, n);
        bool malformed = false;
        std::size_t payload = body_->chunked ? body_->decoder.decode(out, n, malformed) : n;
        if (malformed) {
            asio::post(*strand_, [handler = std::move(handler)]() {
                handler(asio::error::invalid_argument, 0);
            });
            return;
        }
        if (payload > 0) {
            asio::post(*strand_, [handler = std::move(handler), payload]() {
                handler(boost::system::error_code(), payload);
            });
            return;
        }
        if (body_->chunked && body_->decoder.finished()) {
            asio::post(*strand_,
                       [handler = std::move(handler)]() { handler(asio::error::eof, 0); });
            return;
        }
        if (!buffered.empty()) {
            readBody(buffer, std::move(handler));
            return;
        }
    }
    readBodyFromSocket(buffer, std::move(handler));
}

void HTTPSession::readBodyFromSocket(asio::mutable_buffer buffer, ReadHandler handler) {
    socket_.async_read_some(
        buffer,
        asio::bind_executor(
            *strand_, [this, self = shared_from_this(), buffer, handler = std::move(handler)](
                          const boost::system::error_code& ec, std::size_t n) mutable {
                if (ec) {
                    handler(ec, 0);
                    return;
                }
                if (!bodyIsChunked()) {
                    handler(ec, n);
                    return;
                }
                bool malformed = false;
                std::size_t payload =
                    body_->decoder.decode(static_cast<char*>(buffer.data()), n, malformed);
                if (malformed) {
                    handler(asio::error::invalid_argument, 0);
                } else if (payload > 0) {
                    handler(ec, payload);
                } else if (body_->decoder.finished()) {
                    handler(asio::error::eof, 0);
                } else {
                    // Only framing arrived: read on.
                    readBodyFromSocket(buffer, std::move(handler));
                }
            }));
}
