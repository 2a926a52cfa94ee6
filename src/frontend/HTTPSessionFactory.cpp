#include "frontend/HTTPSessionFactory.h"

#include "foundation/ChunkedBodyDecoder.h"
#include "foundation/HeaderFields.h"
#include "foundation/QueryString.h"
#include "foundation/ServerConfig.h"
#include "frontend/FrontendTimeouts.h"
#include "frontend/HTTPResponderImpl.h"
#include "frontend/HTTPSession.h"
#include "frontend/RequestHandlerTable.h"
#include "frontend/URLAuthReply.h"
#include "logger/Logger.h"

namespace asio = boost::asio;

namespace {

// A body that no handler read is read and dropped up to this size so that the connection can
// carry the next request; a larger one closes the connection after the reply.
constexpr std::size_t kDroppedBodyLimit = 65536;
// What is read past a request line too long for the request buffer before the 400 reply.
constexpr std::size_t kDroppedHeadLimit = 65536;

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

HTTPSessionFactory::HTTPSessionFactory(tls_socket_t sock, ServerContext* srv,
                                       ssl_context_ptr client)
    : socket_(std::move(sock)),
      clientContext_(std::move(client)),
      server_(srv),
      strand_(&srv->getStrand()),
      requestTimer_(srv->getIoContext()) {}

HTTPSessionFactory::~HTTPSessionFactory() {
    serverEntry_.leave();
    if (socket_.valid()) {
        socket_.shutdownAndClose();
    }
}

std::shared_ptr<HTTPSessionFactory> HTTPSessionFactory::sharedFromThis() {
    return std::static_pointer_cast<HTTPSessionFactory>(shared_from_this());
}

void HTTPSessionFactory::start() {
    serverEntry_.join(server_->connections(), *this);
    readRequestLine();
}

void HTTPSessionFactory::endAtShutdown() {
    stopping_ = true;
    if (readingHead_) {
        close();
    }
}

std::size_t HTTPSessionFactory::maxRequestBytes() const {
    uint32_t configured = server_->config().maxHttpHeaderSize;
    return configured == 0 ? 4096 : configured;
}

void HTTPSessionFactory::armRequestDeadline() {
    armDeadline(saturatingDeadline(FrontendTimeouts::get().request));
}

void HTTPSessionFactory::armDeadline(std::chrono::steady_clock::time_point at) {
    requestTimer_.expires_at(at);
    requestTimer_.async_wait(asio::bind_executor(
        *strand_,
        [self = sharedFromThis()](const boost::system::error_code& ec) { self->onDeadline(ec); }));
}

std::function<bool()> HTTPSessionFactory::clientGoneProbe() {
    return socket_.hangUpProbe();
}

std::chrono::steady_clock::time_point HTTPSessionFactory::requestDeadline() const {
    return requestDeadline_;
}

void HTTPSessionFactory::readRequestLine() {
    if (closed_.load() || !socket_.valid()) {
        return;
    }
    if (stopping_) {
        close();
        return;
    }
    readingHead_ = true;
    armRequestDeadline();
    requestDeadline_ = requestTimer_.expiry();
    emptyLines_ = {};
    awaitRequestLine();
}

void HTTPSessionFactory::awaitRequestLine() {
    // Empty lines passed over count toward the request buffer, as they do toward the deadline.
    asio::async_read_until(
        socket_, asio::dynamic_buffer(requestBuffer_, maxRequestBytes() - emptyLines_.bytes), '\n',
        asio::bind_executor(
            *strand_, [self = sharedFromThis()](const boost::system::error_code& ec,
                                                std::size_t n) { self->onRequestLine(ec, n); }));
}

void HTTPSessionFactory::onRequestLine(const boost::system::error_code& ec, std::size_t bytes) {
    if (ec == asio::error::not_found) {
        readingHead_ = false;
        // The buffer is full and holds no line end: what came is the start of the request line,
        // which the access log shows.
        resetRequestState();
        requestLine_.assign(trimWhitespace(requestBuffer_));
        skipOversizedHead({414, "URI Too Long"}, 0);
        return;
    }
    if (ec) {
        onReadError(ec);
        return;
    }
    const EmptyLines empty =
        leadingEmptyLines(requestBuffer_, kIgnoredEmptyLines - emptyLines_.lines);
    if (empty.lines > 0) {
        requestBuffer_.erase(0, empty.bytes);
        emptyLines_.lines += empty.lines;
        emptyLines_.bytes += empty.bytes;
        const std::size_t end = requestBuffer_.find('\n');
        if (end == std::string::npos) {
            awaitRequestLine();
            return;
        }
        bytes = end + 1;
    }
    std::string line = requestBuffer_.substr(0, bytes);
    requestBuffer_.erase(0, bytes);
    resetRequestState();
    HTTPRequestType type = parseRequestLine(line);
    readHeaders(type);
}

void HTTPSessionFactory::skipOversizedHead(OversizedHead refusal, std::size_t dropped) {
    // The head ends at an empty line; the two bytes kept from the read before let it be found
    // across reads.
    for (const char* end : {"\n\n", "\n\r\n"}) {
        if (requestBuffer_.find(end) != std::string::npos) {
            refuseOversizedHead(refusal);
            return;
        }
    }
    if (dropped > kDroppedHeadLimit) {
        close();
        return;
    }
    const std::size_t kept = std::min<std::size_t>(requestBuffer_.size(), 2);
    dropped += requestBuffer_.size() - kept;
    requestBuffer_.erase(0, requestBuffer_.size() - kept);
    requestBuffer_.resize(kept + 4096);
    socket_.async_read_some(
        asio::buffer(requestBuffer_.data() + kept, 4096),
        asio::bind_executor(*strand_, [self = sharedFromThis(), refusal, kept, dropped](
                                          const boost::system::error_code& ec, std::size_t n) {
            self->requestBuffer_.resize(kept + n);
            if (ec) {
                self->onReadError(ec);
                return;
            }
            self->skipOversizedHead(refusal, dropped);
        }));
}

void HTTPSessionFactory::resetRequestState() {
    requestHeaders().clear();
    queryString_.clear();
    query_.clear();
    setKeepAlive(false);
    fallbackHops_ = 0;
    listenerId_ = 0;
    bodyBytes_ = 0;
    method_.clear();
    path_.clear();
    setStatus(0);
    framing_ = {};
    bodyUnread_ = false;
    protocol_ = RequestProtocol::HTTP10;
    targetAuthority_.reset();
    authRefusal_ = AuthRefusal::None;
    replyStarted_ = false;
    failureAnswered_ = false;
}

HTTPRequestType HTTPSessionFactory::parseRequestLine(std::string_view line) {
    HTTPRequestType type = classifyRequest(line);
    requestLine_.assign(trimWhitespace(line));
    return type;
}

void HTTPSessionFactory::applyPathAliases(std::string& requestPath) {
    const ServerConfig& config = server_->config();
    config.applyAlias(requestPath);
    if (requestPath == "/") {
        requestPath = config.emulateStatusPage ? "/status.xsl" : "/index.html";
    }
}

HTTPRequestType HTTPSessionFactory::classifyRequest(std::string_view line) {
    std::string target;
    const std::optional<RequestLineWords> words = splitRequestLine(line);
    if (words) {
        method_.assign(words->method);
        target.assign(words->target);
        protocol_ = readRequestProtocol(words->method, words->version);
        // Another version's request is answered as such (505), whatever its target.
        if (protocol_ != RequestProtocol::Unsupported &&
            !isTargetFormOf(words->method, words->target)) {
            protocol_ = RequestProtocol::Malformed;
        }
    } else {
        // No request line: it is refused once its head is read, never served as some path.
        method_.assign(trimWhitespace(splitCompress(line, ' ')[0]));
        protocol_ = RequestProtocol::Malformed;
    }
    targetAuthority_.reset();
    if (auto absolute = splitAbsoluteTarget(target)) {
        std::string rest(absolute->rest);
        targetAuthority_ = std::string(absolute->authority);
        target = std::move(rest);
    }
    if (target.empty() || target[0] != '/') {
        target.insert(target.begin(), '/');
    }
    size_t q = target.find('?');
    if (q != std::string::npos) {
        path_ = target.substr(0, q);
        queryString_ = target.substr(q + 1);
    } else {
        path_ = target;
    }
    replaceAll(path_, "%20", " ");
    replaceAll(path_, "%5F", "_");
    replaceAll(path_, "%7E", "~");
    replaceAll(path_, "%0A", "");
    replaceAll(path_, "%0D", "");
    applyPathAliases(path_);
    if (protocol_ == RequestProtocol::Malformed) {
        return HTTPRequestType::Unhandled;
    }
    return classifyRequestPath(method_, path_);
}

void HTTPSessionFactory::readHeaders(HTTPRequestType type) {
    // The whole buffer is searched again after every read: it holds at most
    // max-http-header-size bytes, and a match found part-way can never be a false one.
    std::size_t end = findHeaderBlockEnd(requestBuffer_);
    if (end != std::string::npos || requestBuffer_.size() >= maxRequestBytes()) {
        boost::system::error_code ec;
        if (end == std::string::npos) {
            ec = asio::error::not_found;  // the head does not fit in the request buffer
        }
        asio::post(*strand_, [self = sharedFromThis(), ec, end, type]() {
            self->onHeaders(ec, ec ? 0 : end, type);
        });
        return;
    }
    std::size_t old = requestBuffer_.size();
    std::size_t room = std::min<std::size_t>(maxRequestBytes() - old, 4096);
    requestBuffer_.resize(old + room);
    socket_.async_read_some(
        asio::buffer(requestBuffer_.data() + old, room),
        asio::bind_executor(*strand_, [self = sharedFromThis(), old, type](
                                          const boost::system::error_code& ec, std::size_t n) {
            self->requestBuffer_.resize(old + n);
            if (ec) {
                self->onHeaders(ec, 0, type);
                return;
            }
            self->readHeaders(type);
        }));
}

void HTTPSessionFactory::onHeaders(const boost::system::error_code& ec, std::size_t bytes,
                                   HTTPRequestType type) {
    readingHead_ = false;
    if (ec == asio::error::not_found) {
        skipOversizedHead({431, "Request Header Fields Too Large"}, 0);
        return;
    }
    requestTimer_.cancel();
    if (ec) {
        onReadError(ec);
        return;
    }
    bodyDeadline_ = saturatingDeadline(FrontendTimeouts::get().body);
    std::string block = requestBuffer_.substr(0, bytes);
    requestBuffer_.erase(0, bytes);
    dispatch(block, type);
}

void HTTPSessionFactory::refuseOversizedHead(OversizedHead refusal) {
    // Whatever follows the dropped head is not read as a request: the reply says so and the
    // connection closes after it. The request deadline stays armed, so a client that does not
    // read the reply is closed when it passes.
    requestBuffer_.clear();
    // No header was read, so the access log names the peer itself.
    boost::system::error_code ec;
    const auto endpoint = socket_.remote_endpoint(ec);
    clientAddress_ = ec ? "0.0.0.0" : endpoint.address().to_string();
    clientName_.reset();
    sendReply({.status = refusal.status, .reason = refusal.reason});
}

void HTTPSessionFactory::dispatch(std::string_view headerBlock, HTTPRequestType type) {
    parseHeaderBlock(headerBlock, requestHeaders());
    // Each proxy on the way may have added a field of its own: they are one list.
    if (auto forwarded = requestHeaders().find("x-forwarded-for");
        forwarded != requestHeaders().end()) {
        forwarded->second = joinedFieldValues(headerBlock, "x-forwarded-for");
    }
    for (const char* name : kInstructionHeaders) {
        requestHeaders().erase(name);
    }
    // A chunked body is de-chunked by whoever reads it (readRequestBody, or the session that
    // takes the connection); no read is started here.
    boost::system::error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    if (ec) {
        close();
        return;
    }
    ClientOrigin origin = resolveClientOrigin(requestHeaders(), endpoint, server_->config());
    clientAddress_ = std::move(origin.address);
    clientName_ = std::move(origin.name);
    framing_ = readRequestFraming(headerBlock);
    if (refuseUnreadableRequest(headerBlock)) {
        return;
    }
    if (targetAuthority_) {
        requestHeaders()["host"] = *targetAuthority_;  // an absolute target names the host
    }
    if (framing_.kind == BodyFraming::Chunked) {
        // The coding as the sessions and handlers that read the body look for it: the client
        // may have written its list with empty elements ("chunked,"), which are none.
        requestHeaders()["transfer-encoding"] = "chunked";
    }
    // Lists that decide how the request is answered: several lines of one are one list.
    for (const char* list : {"connection", "expect"}) {
        if (auto field = requestHeaders().find(list); field != requestHeaders().end()) {
            field->second = joinedFieldValues(headerBlock, list);
        }
    }
    bodyUnread_ = framing_.kind == BodyFraming::Chunked ||
                  (framing_.kind == BodyFraming::ContentLength && framing_.length > 0);
    runGuarded([this, type] { callHandler(type); });
}

bool HTTPSessionFactory::refuseUnreadableRequest(std::string_view headerBlock) {
    // Each of these replies closes the connection (the keep-alive flag is still clear): what
    // follows the head cannot be told to be the next request.
    if (protocol_ == RequestProtocol::Unsupported) {
        sendReply({.status = 505, .reason = "HTTP Version Not Supported"});
        return true;
    }
    // A host that is missing, repeated or no host: no two readers of the request may take it
    // for two hosts. The refusal names none, so no virtual host's headers go with it.
    if (checkHostRule(headerBlock, protocol_, targetAuthority_) != HostRule::Valid) {
        requestHeaders().erase("host");
        sendBadRequest();
        return true;
    }
    // A request line that is none, or a body whose end is unknown.
    if (protocol_ == RequestProtocol::Malformed || framing_.kind == BodyFraming::Ambiguous) {
        sendBadRequest();
        return true;
    }
    // A body longer than we can count is longer than any we take, and too long to drop.
    if (framing_.kind == BodyFraming::ContentLength && framing_.length == kUncountableBodyLength) {
        sendReply({.status = 413, .reason = "Content Too Large"});
        return true;
    }
    // A body in a transfer coding we cannot undo, whose end we therefore cannot find.
    if (framing_.kind == BodyFraming::UnsupportedCoding) {
        sendReply({.status = 501, .reason = "Not Implemented"});
        return true;
    }
    return false;
}

void HTTPSessionFactory::refuseMethod() {
    detectKeepAlive();
    if (!isKnownMethod(method_)) {
        sendReply({.status = 501, .reason = "Not Implemented"});
        return;
    }
    sendReply({.status = 405,
               .reason = "Method Not Allowed",
               .extraHeaders = {"Allow: " + server_->handlers().allowedMethods(path_)}});
}

void HTTPSessionFactory::callHandler(HTTPRequestType type) {
    if (type == HTTPRequestType::Unhandled) {
        refuseMethod();
        return;
    }
    // Without the status-page emulation the status documents are not served, whatever is
    // registered for them.
    const bool served = !isStatusEmulationClass(type) || server_->config().emulateStatusPage;
    if (served && server_->handlers().dispatch(type, shared_from_this())) {
        return;
    }
    detectKeepAlive();
    sendNotFound();
}

asio::ip::tcp::endpoint HTTPSessionFactory::localEndpoint(boost::system::error_code& ec) const {
    return socket_.local_endpoint(ec);
}

asio::ip::tcp::endpoint HTTPSessionFactory::remoteEndpoint(boost::system::error_code& ec) const {
    return socket_.remote_endpoint(ec);
}

uint16_t HTTPSessionFactory::localPort() const {
    boost::system::error_code ec;
    auto local = socket_.local_endpoint(ec);
    return ec ? 0 : local.port();
}

void HTTPSessionFactory::detectKeepAlive() {
    if (asksToKeepAlive(headerOrEmpty(requestHeaders(), "connection"))) {
        setKeepAlive(true);
    }
}

void HTTPSessionFactory::finishResponse() {
    static const std::string dash = "-";
    logAccess({clientAddress_, redactPasswordParameters(requestLine_), status(),
               static_cast<int64_t>(responseText().size() + bodyBytes_),
               redactPasswordParameters(headerOr(requestHeaders(), "referer", dash)),
               headerOr(requestHeaders(), "user-agent", dash), 0.0f});
    if (!keepAlive() || stopping_ || closesAfterReply(status())) {
        // A client that said this request was its last, sent no body and nothing after it,
        // cannot have bytes on their way that would make the close a reset.
        clientSendsNoMore_ =
            !bodyUnread_ && requestBuffer_.empty() &&
            clientEndsAfterRequest(headerOrEmpty(requestHeaders(), "connection"), protocol_);
        close();
    } else if (!bodyUnread_) {
        readRequestLine();
    } else {
        dropUnreadBody();
    }
}

void HTTPSessionFactory::writeHead(const ResponseHead& head, std::string_view body) {
    if (failureAnswered_) {
        return;  // the text of the 500 may be going out
    }
    if (closesAfterReply(head.status)) {
        setKeepAlive(false);  // the head says "Connection: close", as the connection will
    }
    HTTPResponder::writeHead(head, body);
}

bool HTTPSessionFactory::closesAfterReply(int replyStatus) const {
    // Refused before its body was read: the client may send the body, a part of it or none,
    // so where the next request starts is unknown.
    if (bodyUnread_ && replyStatus >= 400) {
        return true;
    }
    // A body too large to drop.
    if (bodyUnread_ && framing_.kind == BodyFraming::ContentLength &&
        framing_.length > kDroppedBodyLimit) {
        return true;
    }
    return framing_.kind == BodyFraming::Chunked && protocol_ != RequestProtocol::HTTP11;
}

void HTTPSessionFactory::dropUnreadBody() {
    // The body is read under the request deadline, like the head of the next request.
    armRequestDeadline();
    readBody(kDroppedBodyLimit,
             [self = sharedFromThis()](const boost::system::error_code& ec, std::string) {
                 if (ec) {
                     self->close();
                     return;
                 }
                 self->readRequestLine();
             });
}

void HTTPSessionFactory::close() {
    if (closed_.exchange(true)) {
        return;
    }
    serverEntry_.leave();
    requestTimer_.cancel();
    if (socket_.valid()) {
        // A reply still in the socket is waited for as long as one being written would be.
        LingerLimits linger = frontendLinger(FrontendTimeouts::get().request);
        linger.peerSendsNoMore = clientSendsNoMore_;
        socket_.closeNotifyAndClose(linger);
    }
}

bool HTTPSessionFactory::startReply() {
    if (failureAnswered_) {
        return false;
    }
    replyStarted_ = true;
    return true;
}

void HTTPSessionFactory::endFailedRequest() {
    if (closed_.load() || !socket_.valid() || failureAnswered_) {
        return;
    }
    if (replyStarted_) {
        close();
        return;
    }
    setKeepAlive(false);
    sendInternalError();
    failureAnswered_ = true;
}

void HTTPSessionFactory::onReadError(const boost::system::error_code&) {
    close();
}

void HTTPSessionFactory::onDeadline(const boost::system::error_code& ec) {
    if (ec) {
        return;
    }
    if (std::chrono::steady_clock::now() >= requestTimer_.expiry()) {
        close();
        return;
    }
    requestTimer_.async_wait(asio::bind_executor(
        *strand_,
        [self = sharedFromThis()](const boost::system::error_code& e) { self->onDeadline(e); }));
}

tls_socket_t HTTPSessionFactory::releaseSocket() {
    // The session that takes the connection over is in the server's list in its stead.
    serverEntry_.leave();
    requestTimer_.cancel();
    return std::move(socket_);
}

std::string HTTPSessionFactory::takeBufferedBytes() {
    std::string bytes = std::move(requestBuffer_);
    requestBuffer_.clear();
    return bytes;
}

// Reads one request body for a handler: to its Content-Length, or de-chunked.
struct HTTPSessionFactory::BodyReader : std::enable_shared_from_this<BodyReader> {
    std::shared_ptr<HTTPSessionFactory> factory;
    std::size_t limit = 0;
    std::size_t contentLength = 0;
    bool chunked = false;
    bool malformed = false;
    ChunkedBodyDecoder decoder;
    std::string body;
    std::string raw;
    BodyHandler done;

    // Takes what it needs from `bytes`; the rest stays there (a pipelined next request).
    void consume(std::string& bytes) {
        if (!chunked) {
            std::size_t n = std::min(contentLength - body.size(), bytes.size());
            body.append(bytes, 0, n);
            bytes.erase(0, n);
            return;
        }
        std::size_t n = decoder.decode(bytes.data(), bytes.size(), malformed);
        body.append(bytes.data(), n);
        bytes.erase(0, decoder.consumed());
    }

    bool complete() const { return chunked ? decoder.finished() : body.size() >= contentLength; }

    void step() {
        if (malformed) {
            done(asio::error::invalid_argument, {});
            return;
        }
        if (body.size() > limit) {
            done(asio::error::message_size, {});
            return;
        }
        if (complete()) {
            factory->bodyUnread_ = false;
            // Bytes read past the body belong to the next request.
            factory->requestBuffer_ += raw;
            raw.clear();
            done({}, std::move(body));
            return;
        }
        raw.resize(8192);
        factory->socket_.async_read_some(
            asio::buffer(raw),
            asio::bind_executor(
                *factory->strand_,
                [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                    if (ec) {
                        self->done(ec, {});
                        return;
                    }
                    self->raw.resize(n);
                    self->consume(self->raw);
                    self->step();
                }));
    }
};

void HTTPSessionFactory::readRequestBody(std::size_t limit, BodyHandler done) {
    // The body must have come whole by its deadline, counted from the request's head: a client
    // that sends it byte by byte, or not at all, cannot hold the connection longer. The
    // handler's reply has no deadline of its own, as for a request without a body.
    armDeadline(bodyDeadline_);
    readBody(limit, [self = sharedFromThis(), done = std::move(done)](
                        const boost::system::error_code& ec, std::string body) {
        self->requestTimer_.cancel();
        done(ec, std::move(body));
    });
}

void HTTPSessionFactory::readBody(std::size_t limit, BodyHandler done) {
    if (framing_.kind == BodyFraming::Ambiguous ||
        framing_.kind == BodyFraming::UnsupportedCoding) {
        done(asio::error::invalid_argument, {});
        return;
    }
    auto reader = std::make_shared<BodyReader>();
    reader->chunked = framing_.kind == BodyFraming::Chunked;
    if (framing_.kind == BodyFraming::ContentLength) {
        if (framing_.length > limit) {
            done(asio::error::message_size, {});
            return;
        }
        reader->contentLength = static_cast<std::size_t>(framing_.length);
    }
    reader->factory = sharedFromThis();
    reader->limit = limit;
    reader->done = std::move(done);
    reader->consume(requestBuffer_);
    reader->step();
}
