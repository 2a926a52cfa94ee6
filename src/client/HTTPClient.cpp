/*
 * Runs one streaming GET as a chain of hops on a strand. beginHop parses the URL and resolves it,
 * then connectNext tries the endpoints in turn with an optional local bind. After that come the
 * TLS handshake, the request write, and head reads until the status line and header block are in.
 * A 301 or 302 posts a new hop, while a 200 fixes the body's framing, calls onHeaders and feeds
 * body bytes to onData until the body ends. Every handler checks live(hop), and closed_ makes the
 * single onClose exclusive with stop().
 */
#include "client/HTTPClient.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <boost/algorithm/string/predicate.hpp>

#include "client/LogSafeURL.h"
#include "client/RedirectLocation.h"
#include "client/RequestFields.h"
#include "foundation/HeaderFields.h"
#include "foundation/URI.h"
#include "logger/Logger.h"

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr const char* userAgent = "zorvikstreamingserver";

// Avoids overflowing now + delta. A timeout of duration::max() gives time_point::max(), so the
// deadline never passes.
clock_type::time_point saturatedFromNow(clock_type::duration delta) {
    const auto now = clock_type::now();
    if (delta > clock_type::time_point::max() - now) {
        return clock_type::time_point::max();
    }
    return now + delta;
}

std::string effectivePort(const std::string& port, bool tls) {
    if (!port.empty()) {
        return port;
    }
    return tls ? "443" : "80";
}

bool isTLSScheme(const std::string& scheme) {
    // The comparison ignores case, so "HTTPS" counts. Any other scheme goes over plain TCP.
    return boost::iequals(scheme, "https");
}

// The request text of one hop. A caller's field replaces the default of the same name (two
// User-Agent lines would be a malformed request); connection fields stay ours.
std::string buildRequest(const std::string& target, const std::string& host,
                         const HeaderMap* extraHeaders) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (extraHeaders != nullptr) {
        extra = forwardableFields(*extraHeaders);
    }
    auto given = [&extra](std::string_view name) {
        return std::any_of(extra.begin(), extra.end(),
                           [name](const auto& field) { return boost::iequals(field.first, name); });
    };
    // Each hop uses HTTP/1.0 and "Connection: close" on a fresh socket, so no connection is ever
    // reused.
    std::string text = "GET " + target + " HTTP/1.0\r\nHost: " + authorityHost(host) + "\r\n";
    if (!given("user-agent")) {
        text += std::string("User-Agent: ") + userAgent + "\r\n";
    }
    if (!given("accept")) {
        text += "Accept: */*\r\n";
    }
    if (!given("icy-metadata")) {
        text += "icy-metadata: 1\r\n";
    }
    // Caller fields come after the defaults, in the order forwardableFields returned them.
    for (const auto& [name, value] : extra) {
        text += name + ": " + value + "\r\n";
    }
    text += "Connection: close\r\n\r\n";
    return text;
}

}  // namespace

// The timer and resolver take the strand as executor, so their handlers run there too. owner_
// keeps the owner alive as long as this client.
HTTPClient::HTTPClient(asio::io_context& ioContext, strand_t* strand,
                       std::shared_ptr<asio::ssl::context> sslContext, std::shared_ptr<void> owner)
    : ioContext_(ioContext),
      strand_(*strand),
      timer_(*strand),
      resolver_(*strand),
      owner_(std::move(owner)),
      sslContext_(std::move(sslContext)) {}

// Closes the transport unless a close or a stop already did. No onClose is called from here.
HTTPClient::~HTTPClient() {
    close();
}

void HTTPClient::start(StreamingGetRequest request) {
    // Counts redirects per start(), so each new start gets the full maxRedirects_ allowance again.
    redirects_ = 0;
    bindEndpoint_ = request.bindEndpoint;
    extraHeaders_ = std::move(request.extraHeaders);
    // The callbacks sit behind one shared pointer, so clearCallbacks() can drop them while a
    // running call still holds its own copy.
    callbacks_ = std::make_shared<const Callbacks>(Callbacks{
        std::move(request.onHeaders), std::move(request.onClose), std::move(request.onData)});
    if (!beginHop(request.url)) {
        // The request ended before it began; the owner hears of it like of any other end, so
        // that it never waits for a connection that is not coming. Posted: never from inside
        // start(), and a stop() meanwhile still means that no onClose follows.
        closed_ = false;
        // The failed-URL path in beginHop returns before it clears closed_, which may still be set
        // from an earlier end; it is cleared above. Otherwise close() in handleError would refuse
        // and onClose would never come.
        asio::post(strand_, [self = shared_from_this(), hop = hop_.load()] {
            if (self->live(hop)) {
                self->handleError();
            }
        });
    }
}

bool HTTPClient::beginHop(const std::string& url) {
    // Ends whatever the previous hop left open (a redirect's connection) before the new hop number
    // turns that hop's late completions into no-ops.
    closeTransport();
    const uint64_t hop = ++hop_;
    status_ = 0;
    statusRead_ = false;
    bodyOpen_ = false;
    responseHeaders_.clear();
    responseBuffer_.clear();
    requestBuffer_.clear();
    url_ = url;
    logURL_ = urlForLog(url);

    URI uri(url);
    // Without a host the resolver would be asked for the local machine.
    if (!uri.valid() || uri.host().empty()) {
        LOG(LogLevel::Error, "Failed to parse URL: {}", logURL_);
        return false;
    }
    host_ = uri.host();
    tls_ = isTLSScheme(uri.scheme());
    port_ = effectivePort(uri.port(), tls_);
    const std::string target = uri.requestTarget();
    // From here on the hop counts as live.
    closed_ = false;

    try {
        // A missing TLS context throws into the catch below, which reports the failure through a
        // posted handleError.
        if (tls_ && !sslContext_) {
            throw std::invalid_argument("no TLS context");
        }
        socket_ = std::make_shared<tls_socket_t>(ioContext_, sslContext_, tls_);
        // This deadline bounds resolve, connect, handshake, request and head together. Only body
        // reads move it later.
        armDeadline(hop);
        requestBuffer_ = buildRequest(target, host_, extraHeaders_.get());
        if (tls_) {
            // The name sent and checked belongs to this connection; the shared context is not
            // changed.
            if (error_code ec = socket_->setPeerHostName(host_)) {
                LOG(LogLevel::Error, "HTTPClient: Failed to set SNI: {}", ec.message());
            }
        }
        // A result that arrives for a hop already replaced or closed is dropped by live().
        resolver_.async_resolve(
            host_, port_,
            onStrand([self = shared_from_this(), hop](const error_code& ec,
                                                      tcp::resolver::results_type results) {
                if (!self->live(hop)) {
                    return;
                }
                if (ec) {
                    LOG(LogLevel::Error, "Hostname resolution failed. {}", ec.message());
                    self->handleError();
                    return;
                }
                self->endpoints_ = std::move(results);
                self->nextEndpoint_ = self->endpoints_.begin();
                self->connectNext(hop);
            }));
    } catch (const std::exception& e) {
        LOG(LogLevel::Error, "Resolving hostname {} failed. Reason: {}", escapeLogValue(host_),
            e.what());
        // Never from inside start(): the owner may still be setting up.
        asio::post(strand_, [self = shared_from_this(), hop] {
            if (self->live(hop)) {
                self->handleError();
            }
        });
    }
    // Returns true even after an exception, because its failure is already posted and the caller
    // must not report it a second time.
    return true;
}

void HTTPClient::connectNext(uint64_t hop) {
    tcp::socket& socket = socket_->lowest_layer();
    // Tries the resolved endpoints in order, one connect at a time; a failed connect comes back
    // here through onConnected.
    while (nextEndpoint_ != endpoints_.end()) {
        const tcp::endpoint remote = nextEndpoint_->endpoint();
        ++nextEndpoint_;
        error_code ec;
        // The socket may still be open from the previous endpoint, possibly of another family. It
        // is closed and reopened with this endpoint's protocol.
        if (socket.is_open()) {
            socket.close(ec);
        }
        socket.open(remote.protocol(), ec);
        // Failing to open a socket ends the whole request rather than moving to the next endpoint.
        if (ec) {
            handleError();
            return;
        }
        // Skips an endpoint that the bind wish cannot reach or whose bind fails, for example an
        // IPv6 endpoint when the wish is a particular IPv4 address.
        if (!bindFor(remote)) {
            continue;
        }
        socket.async_connect(remote, onStrand([self = shared_from_this(), hop,
                                               socket = socket_](const error_code& connectEc) {
                                 self->onConnected(hop, connectEc);
                             }));
        return;
    }
    // Reached when every endpoint was skipped or failed, and also when resolution returned no
    // endpoints.
    handleError();
}

std::optional<tcp::endpoint> localEndpointFor(const tcp::endpoint& wish,
                                              const tcp::endpoint& remote) {
    asio::ip::address local = wish.address();
    // Checks only that the address is unspecified and the port is 0, so IPv6 any with port 0 also
    // returns the default endpoint.
    if (local.is_unspecified() && wish.port() == 0) {
        // No wish: the system picks address and port at connect time.
        return tcp::endpoint();
    }
    if (local.is_v4() != remote.address().is_v4()) {
        // The wish applies to each endpoint alone: an any address becomes that of the
        // endpoint's family, a particular address cannot reach this endpoint.
        if (!local.is_unspecified()) {
            return std::nullopt;
        }
        // For example, IPv6 any with port 5000 toward an IPv4 remote becomes IPv4 any with port
        // 5000.
        local = remote.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                         : asio::ip::address(asio::ip::address_v6::any());
    }
    // When the families match, the wish is used as given; a particular address with port 0 leaves
    // the port to the system.
    return tcp::endpoint(local, wish.port());
}

bool HTTPClient::bindFor(const tcp::endpoint& remote) {
    const std::optional<tcp::endpoint> local = localEndpointFor(bindEndpoint_, remote);
    if (!local) {
        return false;
    }
    // The default endpoint means nothing to bind, and the connect chooses the local endpoint.
    if (local->address().is_unspecified() && local->port() == 0) {
        return true;
    }
    error_code ec;
    socket_->lowest_layer().bind(*local, ec);
    // A failed bind makes connectNext move on to the next endpoint instead of ending the request.
    return !ec;
}

void HTTPClient::onConnected(uint64_t hop, const error_code& ec) {
    if (!live(hop)) {
        return;
    }
    // A failed connect closes this socket and moves on to the next endpoint.
    if (ec) {
        socket_->shutdownAndClose();
        connectNext(hop);
        return;
    }
    if (!tls_) {
        writeRequest(hop);
        return;
    }
    // A failed TLS handshake is not retried on another endpoint; it ends the request.
    socket_->async_handshake(
        asio::ssl::stream_base::client,
        onStrand([self = shared_from_this(), hop, socket = socket_](const error_code& handshakeEc) {
            if (!self->live(hop)) {
                return;
            }
            if (handshakeEc) {
                LOG(LogLevel::Error, "HTTP Error: SSL/TLS handshake failed ({}) - {}",
                    self->logURL_, handshakeEc.message());
                self->handleError();
                return;
            }
            self->writeRequest(hop);
        }));
}

void HTTPClient::writeRequest(uint64_t hop) {
    // async_write sends the whole buffer, so requestBuffer_ must stay unchanged until it
    // completes. Only beginHop rebuilds it.
    asio::async_write(*socket_, asio::buffer(requestBuffer_),
                      onStrand([self = shared_from_this(), hop, socket = socket_](
                                   const error_code& ec, std::size_t) {
                          if (!self->proceed(hop, ec)) {
                              return;
                          }
                          self->readHead(hop);
                      }));
}

void HTTPClient::readHead(uint64_t hop) {
    const std::size_t held = responseBuffer_.size();
    // Caps the bytes held in responseBuffer_ at maxResponseHead. For example, with 16000 held the
    // next read takes at most 384 bytes. Reaching 16384 without the end of the head ends the
    // request.
    if (held >= maxResponseHead) {
        handleError();
        return;
    }
    const std::size_t room = std::min(readBuffer_.size(), maxResponseHead - held);
    socket_->async_read_some(asio::buffer(readBuffer_.data(), room),
                             onStrand([self = shared_from_this(), hop, socket = socket_](
                                          const error_code& ec, std::size_t n) {
                                 if (!self->proceed(hop, ec)) {
                                     return;
                                 }
                                 self->responseBuffer_.append(
                                     reinterpret_cast<const char*>(self->readBuffer_.data()), n);
                                 self->onHeadBytes(hop);
                             }));
}

void HTTPClient::onHeadBytes(uint64_t hop) {
    if (!statusRead_) {
        // The status line is parsed as soon as its CRLF arrives, so an unwanted status ends the
        // request before the headers are complete.
        const std::size_t lineEnd = responseBuffer_.find("\r\n");
        if (lineEnd == std::string::npos) {
            readHead(hop);
            return;
        }
        if (!parseStatusLine(lineEnd + 2)) {
            // Not an answer we understand; the deadline ends the request.
            return;
        }
        statusRead_ = true;
        // Only 200 leads to a body and only 301 or 302 to redirect(). Any other status, such as
        // 404 or 303, ends the request with onClose.
        if (status_ != 200 && status_ != 301 && status_ != 302) {
            handleError();
            return;
        }
    }
    // The header block ends at the first blank line; right after the status line that
    // is an empty block.
    std::size_t headLength = 0;
    // parseStatusLine erased the status line, so the buffer now starts with the header fields.
    if (responseBuffer_.compare(0, 2, "\r\n") == 0) {
        headLength = 2;
    } else {
        // For example, "a: b\r\n\r\nXY" gives an end of 4 and a headLength of 8, which leaves "XY"
        // as the first body bytes.
        const std::size_t end = responseBuffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
            readHead(hop);
            return;
        }
        headLength = end + 4;
    }
    parseHeaderBlock(std::string_view(responseBuffer_).substr(0, headLength), responseHeaders_);
    // Only 200, 301 and 302 reach this point, so anything but 200 is a redirect.
    if (status_ == 200) {
        deliverHead(hop, headLength);
    } else {
        redirect(hop);
    }
}

bool HTTPClient::parseStatusLine(std::size_t lineLength) {
    // lineLength includes the CRLF. The line is removed from the buffer whether or not it parses.
    std::istringstream line(responseBuffer_.substr(0, lineLength));
    responseBuffer_.erase(0, lineLength);
    std::string protocol;
    std::string rest;
    int status = 0;
    line >> protocol >> status;
    std::getline(line, rest);
    // Set even when parsing fails. For example, "HTTP/1.1 abc" leaves status_ at 0.
    status_ = status;
    const bool read = !line.fail();
    // Accepts lines such as "HTTP/1.1 200 OK" and "ICY 200 OK".
    if (read && (protocol.rfind("HTTP/", 0) == 0 || protocol.rfind("ICY", 0) == 0)) {
        return true;
    }
    LOG(LogLevel::Error, "Invalid HTTP response: {} {} {}", escapeLogValue(protocol), status,
        escapeLogValue(trimWhitespace(rest)));
    return false;
}

void HTTPClient::redirect(uint64_t hop) {
    // Read before closeTransport. An absent Location reads as empty, and the check below then ends
    // the request unless the resolved target parses with a host.
    const std::string location = headerOrEmpty(responseHeaders_, "location");
    closeTransport();
    // With the default of 10, ten redirects are followed and the eleventh 301 or 302 ends the
    // request. The count covers the whole start().
    if (redirects_ >= maxRedirects_) {
        LOG(LogLevel::Error, "Too many redirects, giving up at {}", logURL_);
        handleError();
        return;
    }
    ++redirects_;
    // A relative Location names a place on the server that sent it.
    const std::string target = resolveRedirectLocation(url_, location);
    URI next(target);
    if (target.empty() || !next.valid() || next.host().empty()) {
        LOG(LogLevel::Error, "Failed to parse URL: {}", urlForLog(location));
        handleError();
        return;
    }
    const bool nextTLS = isTLSScheme(next.scheme());
    // Going from plain HTTP to HTTPS is allowed; only a step down from TLS is refused.
    if (tls_ && !nextTLS) {
        LOG(LogLevel::Error, "Redirect from {} to {} refused: it leaves TLS", logURL_,
            urlForLog(location));
        handleError();
        return;
    }
    // Fields such as credentials were meant for the origin the owner named, not for
    // whichever server that origin sends us to.
    if (nextTLS != tls_ || !boost::iequals(next.host(), host_) ||
        effectivePort(next.port(), nextTLS) != port_) {
        extraHeaders_ = nullptr;
    }
    // Posted so the new hop begins after this handler returns. A stop() in between makes live()
    // false, and nothing starts.
    asio::post(strand_, [self = shared_from_this(), hop, target] {
        if (self->live(hop) && !self->beginHop(target)) {
            self->handleError();
        }
    });
}

void HTTPClient::deliverHead(uint64_t hop, std::size_t headLength) {
    framing_ = readResponseFraming(std::string_view(responseBuffer_).substr(0, headLength),
                                   responseHeaders_);
    if (framing_.end == ResponseBodyEnd::Refused) {
        LOG(LogLevel::Error, "HTTP response refused, its body length is invalid or ambiguous: {}",
            logURL_);
        handleError();
        return;
    }
    if (framing_.end == ResponseBodyEnd::AtLastChunk) {
        // The owner gets the payload only.
        responseHeaders_.erase("transfer-encoding");
    }
    bodyBytes_ = 0;
    dechunker_ = ChunkedBodyDecoder();
    // A body that ends at close has no short end to report, so bodyOpen_ stays false and
    // handleError logs nothing for it.
    bodyOpen_ = framing_.end != ResponseBodyEnd::AtClose;
    // Called through a copy so that clearCallbacks() inside the callback does not destroy the
    // function while it runs.
    std::shared_ptr<const Callbacks> callbacks = callbacks_;
    if (callbacks && callbacks->onHeaders) {
        callbacks->onHeaders();
    }
    // onHeaders may have called stop() or start(). Either one makes this hop dead, and nothing
    // more is read for it.
    if (!live(hop)) {
        return;
    }
    // Also with no bytes after the head: an empty body is complete at once.
    if (!takeBody(hop, responseBuffer_.data() + headLength, responseBuffer_.size() - headLength)) {
        return;
    }
    // The bytes that followed the head were handed over above, so the buffer is emptied; later
    // reads use only readBuffer_.
    responseBuffer_.clear();
    readBody(hop);
}

bool HTTPClient::takeBody(uint64_t hop, char* data, std::size_t n) {
    std::size_t payload = n;
    bool malformed = false;
    if (framing_.end == ResponseBodyEnd::AtLength) {
        // Stops at the announced length. For example, a length of 100 with 90 handed over and 30
        // bytes read gives 10, and the 20 bytes beyond it are dropped.
        payload = static_cast<std::size_t>(std::min<uint64_t>(n, framing_.length - bodyBytes_));
    } else if (framing_.end == ResponseBodyEnd::AtLastChunk) {
        // The bytes at data are decoded in place, and the payload count comes back. malformed is
        // set on a bad chunk, after any good payload before it.
        payload = dechunker_.decode(data, n, malformed);
    }
    bodyBytes_ += payload;
    if (payload > 0) {
        std::shared_ptr<const Callbacks> callbacks = callbacks_;
        if (callbacks && callbacks->onData) {
            callbacks->onData(reinterpret_cast<const uint8_t*>(data), payload);
        }
        // onData may have stopped or restarted the client, which makes this hop dead.
        if (!live(hop)) {
            return false;
        }
    }
    if (malformed) {
        LOG(LogLevel::Error, "HTTP download failed, its chunks are malformed: {}", logURL_);
        // Cleared first so that handleError does not also log a short body.
        bodyOpen_ = false;
        handleError();
        return false;
    }
    // A body that ends at close never completes here. It ends when the server closes the
    // connection and the read fails, through handleError.
    if (bodyComplete()) {
        endOfBody();
        return false;
    }
    return true;
}

bool HTTPClient::bodyComplete() const {
    switch (framing_.end) {
        case ResponseBodyEnd::AtLength:
            return bodyBytes_ == framing_.length;
        case ResponseBodyEnd::AtLastChunk:
            return dechunker_.finished();
        default:
            return false;
    }
}

void HTTPClient::readBody(uint64_t hop) {
    socket_->async_read_some(
        asio::buffer(readBuffer_),
        onStrand(
            withHandlerMemory(handlerMemory_, [self = shared_from_this(), hop, socket = socket_](
                                                  const error_code& ec, std::size_t n) {
                if (!self->proceed(hop, ec)) {
                    return;
                }
                // Moves only the stored deadline, not the timer. With a 15 s timeout and data
                // every 5 s, the timer fires early, re-arms on the moved deadline and never ends
                // the request.
                self->deadline_ = saturatedFromNow(self->timeout_);
                if (self->takeBody(hop, reinterpret_cast<char*>(self->readBuffer_.data()), n)) {
                    self->readBody(hop);
                }
            })));
}

void HTTPClient::armDeadline(uint64_t hop) {
    deadline_ = saturatedFromNow(timeout_);
    timer_.expires_at(deadline_);
    // The wait's error code is ignored. A cancelled wait is filtered out by live() and by the
    // deadline check in onDeadline.
    timer_.async_wait(
        onStrand([self = shared_from_this(), hop](const error_code&) { self->onDeadline(hop); }));
}

void HTTPClient::onDeadline(uint64_t hop) {
    if (!live(hop)) {
        return;
    }
    // Body reads move the deadline without touching the timer; wait for the moved one.
    if (clock_type::now() < deadline_) {
        timer_.expires_at(deadline_);
        timer_.async_wait(onStrand(
            [self = shared_from_this(), hop](const error_code&) { self->onDeadline(hop); }));
        return;
    }
    // The deadline passed with no progress, so the request fails with onClose.
    handleError();
}

bool HTTPClient::proceed(uint64_t hop, const error_code& ec) {
    if (!live(hop)) {
        return false;
    }
    if (ec) {
        handleError();
        return false;
    }
    return true;
}

void HTTPClient::handleError() {
    // close() returns false once stop(), endOfBody() or an earlier error has closed the client, so
    // onClose comes at most once per request.
    if (!close()) {
        return;
    }
    if (bodyOpen_) {
        bodyOpen_ = false;
        if (framing_.end == ResponseBodyEnd::AtLength) {
            LOG(LogLevel::Error,
                "HTTP download ended short of its announced length ({} of {} bytes): {}",
                bodyBytes_, framing_.length, logURL_);
        } else {
            LOG(LogLevel::Error, "HTTP download ended before its last chunk ({} bytes): {}",
                bodyBytes_, logURL_);
        }
    }
    // A copy: the callback may clear the callbacks it is called from.
    std::shared_ptr<const Callbacks> callbacks = callbacks_;
    if (callbacks && callbacks->onClose) {
        callbacks->onClose();
    }
}

void HTTPClient::endOfBody() {
    bodyOpen_ = false;
    // The body is whole, so TLS ends with close_notify instead of a plain cut.
    if (!close(true)) {
        return;
    }
    std::shared_ptr<const Callbacks> callbacks = callbacks_;
    if (callbacks && callbacks->onClose) {
        callbacks->onClose();
    }
}

bool HTTPClient::close(bool complete) {
    // The exchange lets only the first of close() and stop() to set closed_ go on; the other
    // returns without touching the transport.
    if (closed_.exchange(true)) {
        return false;
    }
    closeTransport(complete);
    return true;
}

void HTTPClient::closeTransport(bool complete) {
    // Cancelling the timer and resolver makes their handlers run with an error, and the live()
    // checks then drop them.
    try {
        timer_.cancel();
        resolver_.cancel();
        if (socket_ && socket_->is_open()) {
            if (complete) {
                socket_->closeNotifyAndClose();
            } else {
                socket_->shutdownAndClose();
            }
        }
    } catch (const std::exception& e) {
        if (*e.what() != '\0') {
            LOG(LogLevel::Error, "HTTPClient unknown exception while closing socket: {}", e.what());
        } else {
            LOG(LogLevel::Error, "HTTPClient unknown exception while closing socket.");
        }
    }
}

void HTTPClient::stop(callback_t onStopped) {
    // Atomic because stop() may run off the strand. The transport itself is closed on the strand
    // by the posted handler.
    if (closed_.exchange(true)) {
        return;
    }
    const uint64_t hop = hop_.load();
    asio::post(strand_, [self = shared_from_this(), hop, onStopped = std::move(onStopped)] {
        // A start() since then has its own connection, which this stop does not touch.
        if (hop == self->hop_.load()) {
            self->closeTransport();
        }
        if (onStopped) {
            onStopped();
        }
    });
}

void HTTPClient::clearCallbacks() {
    // Calls already in progress keep their own copy of the callbacks and finish normally.
    callbacks_.reset();
}
