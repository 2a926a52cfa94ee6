/*
 * Runs one outgoing HTTP request over plain TCP and provides the shared machinery that the TLS
 * subclass reuses. request() stores the callbacks, builds the whole request text up front, arms
 * one deadline and starts resolution. Each later step (resolve, connect, exchange, deliver) checks
 * finished_ first and returns if it is set. finish() sets finished_, clears the callbacks and
 * cancels the resolver, the socket and the timer, so that exactly one path, error or response,
 * reaches the caller. Every pending handler holds shared_from_this(), and that keeps the object
 * alive until the last handler has run.
 */
#include "client/BeastHTTPClient.h"

#include <sstream>

#include "client/FormEncoding.h"
#include "client/LogSafeURL.h"
#include "client/RequestFields.h"
#include "foundation/Base64.h"
#include "foundation/URI.h"
#include "logger/Logger.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

// The method travels as a plain int; this ties its two accepted codes to Beast's verbs, so that
// the cast in buildRequest() produces the matching verb.
static_assert(kOutgoingGet == static_cast<int>(http::verb::get) &&
              kOutgoingPost == static_cast<int>(http::verb::post));

namespace {

constexpr const char* userAgent = "zorvikstreamingserver/1.0.0";

// These are the parser's own size limits; hitting one is logged separately before the usual read
// failure.
bool isLimitError(const error_code& ec) {
    return ec == http::error::buffer_overflow || ec == http::error::header_limit ||
           ec == http::error::body_limit;
}

}  // namespace

BeastHTTPClient::BeastHTTPClient(const BeastHTTPClientSetup& setup)
    : BeastHTTPClient(setup, false) {}

BeastHTTPClient::BeastHTTPClient(const BeastHTTPClientSetup& setup, bool https)
    : resolver_(*setup.strand),
      ioContext_(setup.ioContext),
      strand_(*setup.strand),
      stream_(*setup.strand),
      sslContext_(setup.sslContext),
      https_(https),
      deadline_(*setup.strand),
      timeout_(setup.timeout) {}

BeastHTTPClient::~BeastHTTPClient() = default;

void BeastHTTPClient::request(OutgoingRequest outgoing) {
    keepAlive_ = std::move(outgoing.keepAlive);
    onError_ = std::move(outgoing.onError);
    onResponse_ = std::move(outgoing.onResponse);
    // The logged form is stored first, so every failure log from here on, including those inside
    // buildRequest(), can name the URL.
    url_ = urlForLog(outgoing.url);

    std::string connectHost;
    std::string connectPort;
    if (!buildRequest(outgoing, connectHost, connectPort)) {
        // buildRequest() runs before any I/O, so its failure is reported through a posted step
        // rather than from inside request().
        failLater();
        return;
    }

    // The deadline covers the whole request, from resolution to the end of the reply. It is not
    // re-armed between steps.
    deadline_.expires_after(timeout_);
    deadline_.async_wait(
        [self = shared_from_this()](const error_code& ec) { self->checkDeadline(ec); });
    resolver_.async_resolve(
        connectHost, connectPort,
        [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type results) {
            self->onResolved(ec, results);
        });
}

bool BeastHTTPClient::buildRequest(const OutgoingRequest& outgoing, std::string& connectHost,
                                   std::string& connectPort) {
    // Static empty defaults let an absent params or proxy take the same code path as an empty one.
    static const HeaderMap noParams;
    static const ProxyConfig noProxy;
    const int method = outgoing.method;
    const HeaderMap& params = outgoing.params ? *outgoing.params : noParams;
    const HeaderMap* headers = outgoing.headers.get();
    const ProxyConfig& proxy = outgoing.proxy ? *outgoing.proxy : noProxy;
    URI uri(outgoing.url);
    // Without a host the resolver would be asked for the local machine.
    if (!uri.valid() || uri.host().empty()) {
        LOG(LogLevel::Error, "Failed to parse URL: {}", url_);
        return false;
    }
    // Only the two methods whose parameters have a defined place are sent.
    if (method != static_cast<int>(http::verb::get) &&
        method != static_cast<int>(http::verb::post)) {
        LOG(LogLevel::Error, "Unsupported request method {} for {}", method, url_);
        return false;
    }
    const http::verb verb = static_cast<http::verb>(method);
    http::request<http::string_body> request;

    std::string host = uri.host();
    std::string port = uri.port();
    if (port.empty()) {
        port = https_ ? "443" : "80";
    }
    // The URL's own query belongs to the address (a webhook's key, the mount an origin
    // lookup ends with): it stays, and GET parameters follow it.
    std::string target = uri.requestTarget();
    const bool ownQuery = !uri.query().empty();

    // SNI and host-name checking are set before anything is sent. The base version does nothing
    // and succeeds.
    if (https_ && !prepareTLS(host)) {
        return false;
    }

    if (verb == http::verb::get) {
        if (!params.empty()) {
            target += ownQuery ? "&" : "?";
            target += encodeForm(params);
        }
    } else {
        request.set(http::field::content_type, "application/x-www-form-urlencoded");
        // For POST, the parameters form the body, even when they are empty; the length is set at
        // the end, after all edits to the request.
        request.body() = encodeForm(params);
    }

    // Plain requests go out as HTTP/1.0 and TLS ones as HTTP/1.1.
    request.version(https_ ? 11 : 10);
    request.method(verb);
    request.target(target);
    request.set(http::field::host, authorityHost(host));
    request.set(http::field::user_agent, userAgent);
    if (headers != nullptr) {
        for (const auto& [name, value] : forwardableFields(*headers)) {
            // A caller's field replaces ours of the same name and goes to the end.
            request.erase(name);
            request.insert(name, value);
        }
    }

    connectHost = host;
    connectPort = port;
    // A proxy is used only when one is configured and the target host is not in its no-proxy list;
    // otherwise the connection goes straight to the origin.
    if (!proxy.host.empty() && !proxy.isNoProxyHost(host)) {
        std::string authorization;
        if (!proxy.username.empty() || !proxy.password.empty()) {
            // Credentials are sent when either part is set, so a user name with an empty password
            // still gives "Basic " plus base64 of "user:".
            authorization = "Basic " + base64Encode(proxy.username + ":" + proxy.password);
        }
        if (https_) {
            // The proxy only relays bytes: the request itself stays in origin form inside
            // the tunnel and the proxy's credentials never enter it.
            std::string authority = authorityHost(host) + ":" + port;
            connectRequest_ = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
            if (!authorization.empty()) {
                connectRequest_ += "Proxy-Authorization: " + authorization + "\r\n";
            }
            connectRequest_ += "\r\n";
            tunnel_ = true;
        } else {
            request.target("http://" + authorityHost(host) + ":" + port + target);
            if (!authorization.empty()) {
                request.set(http::field::proxy_authorization, authorization);
            }
        }
        // In both proxy cases the socket connects to the proxy, while the request still names the
        // origin.
        connectHost = proxy.host;
        connectPort = std::to_string(proxy.port);
    }

    if (verb == http::verb::post) {
        request.content_length(request.body().size());
    }
    std::ostringstream text;
    text << request;
    // The request is written to text once here, so that the write step sends a fixed string.
    requestText_ = std::move(text).str();
    return true;
}

bool BeastHTTPClient::prepareTLS(const std::string&) {
    return true;
}

void BeastHTTPClient::onResolved(const error_code& ec, const tcp::resolver::results_type& results) {
    if (finished_) {
        return;
    }
    if (ec) {
        fail("resolve", ec);
        return;
    }
    // connect() is virtual: the TLS subclass connects its own stream and continues with a tunnel
    // or a handshake.
    connect(results);
}

void BeastHTTPClient::connect(const tcp::resolver::results_type& endpoints) {
    asio::async_connect(stream_, endpoints,
                        [self = shared_from_this()](const error_code& ec, const tcp::endpoint&) {
                            if (self->finished_) {
                                return;
                            }
                            if (ec) {
                                self->fail("connect", ec);
                                return;
                            }
                            self->exchange(self->stream_, "HTTP client read failed");
                        });
}

void BeastHTTPClient::deliver(const error_code& ec, const char* readErrorText) {
    if (finished_) {
        return;
    }
    if (ec) {
        if (isLimitError(ec)) {
            if (https_) {
                LOG(LogLevel::Warning, "HTTP buffer limit exceeded!");
            } else {
                LOG(LogLevel::Error, "HTTPClient buffer limit exceeded!");
            }
        }
        fail(readErrorText, ec);
        return;
    }

    // release() moves the finished message out of the parser, and the parser is then dropped.
    http::response<http::string_body> response = parser_->release();
    parser_.reset();
    // The body is handed over de-chunked, so the head must not announce chunks any more.
    if (response.chunked()) {
        // For example, a head with "Transfer-Encoding: chunked" and a 5-byte body ends up with
        // "Content-Length: 5" instead. If another coding is still listed, no length is added.
        response.chunked(false);
        if (response.find(http::field::transfer_encoding) == response.end()) {
            response.content_length(response.body().size());
        }
    }
    std::ostringstream head;
    head << response.base();
    std::string headerBlock = head.str();
    // The serialized head ends with the last field's line break and the blank line.
    if (headerBlock.size() >= 4 &&
        headerBlock.compare(headerBlock.size() - 4, 4, "\r\n\r\n") == 0) {
        // "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" is handed over as "HTTP/1.1 200
        // OK\r\nContent-Length: 5".
        headerBlock.resize(headerBlock.size() - 4);
    }

    // The callbacks are moved into locals because finish() clears the members. The keep-alive
    // local holds whatever the caller captured until the response callback has returned.
    response_callback_t onResponse = std::move(onResponse_);
    callback_t keepAlive = std::move(keepAlive_);
    // endConnection() runs before finish(): in the TLS subclass it marks the shutdown as under
    // way, so the cancel in finish() leaves the close notification running.
    endConnection();
    finish();
    if (onResponse) {
        onResponse(headerBlock, response.body());
    }
}

void BeastHTTPClient::endConnection() {
    error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close(ignored);
}

void BeastHTTPClient::closeConnection() {
    error_code ignored;
    stream_.close(ignored);
}

void BeastHTTPClient::cancelConnection() {
    error_code ignored;
    stream_.cancel(ignored);
}

void BeastHTTPClient::fail(const char* what, const error_code& ec) {
    fail(what, ec.message());
}

void BeastHTTPClient::fail(const char* what, const std::string& message) {
    LOG(LogLevel::Error, "{} - {}: {}", what, url_, message);
    callback_t onError = std::move(onError_);
    callback_t keepAlive = std::move(keepAlive_);
    // finish() comes before the callback, so anything the callback starts finds this request
    // already ended and cannot trigger a second outcome.
    finish();
    if (onError) {
        onError();
    }
}

void BeastHTTPClient::failLater() {
    // The step runs on the strand after request() has returned, and it still yields to any end
    // that came first.
    asio::post(strand_, [self = shared_from_this()] {
        if (self->finished_) {
            return;
        }
        callback_t onError = std::move(self->onError_);
        callback_t keepAlive = std::move(self->keepAlive_);
        self->finish();
        if (onError) {
            onError();
        }
    });
}

void BeastHTTPClient::finish() {
    keepAlive_ = nullptr;
    onError_ = nullptr;
    onResponse_ = nullptr;
    finished_ = true;
    // Cancelling makes every pending operation complete with an error; each handler then sees
    // finished_ and returns.
    resolver_.cancel();
    cancelConnection();
    deadline_.cancel();
}

void BeastHTTPClient::checkDeadline(const error_code&) {
    if (finished_) {
        return;
    }
    // A wake before the expiry, with the request still running, waits again for the same expiry
    // rather than failing early.
    if (deadline_.expiry() > std::chrono::steady_clock::now()) {
        deadline_.async_wait(
            [self = shared_from_this()](const error_code& ec) { self->checkDeadline(ec); });
        return;
    }
    LOG(LogLevel::Error, "HTTP client socket timeout - {}", url_);
    // The socket is closed before finish(), so a read or write in progress ends at once.
    closeConnection();
    callback_t onError = std::move(onError_);
    callback_t keepAlive = std::move(keepAlive_);
    finish();
    if (onError) {
        onError();
    }
}
