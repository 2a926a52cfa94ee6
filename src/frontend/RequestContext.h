#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/AsioTypes.h"
#include "foundation/AsyncFile.h"
#include "foundation/HeaderMap.h"
#include "foundation/PasswordVerifier.h"
#include "foundation/SharedConstBuffer.h"
#include "foundation/TLSSocket.h"
#include "frontend/HTTPUtil.h"
#include "frontend/ResponseHead.h"

class ServerContext;

// The two outcomes of a check that may ask a web service; exactly one of them runs.
struct AuthCallbacks {
    std::function<void()> onSuccess;
    std::function<void()> onFailure;
};

// Why a credential check refused a request: written to the error log, never shown to the
// client, which gets the plain refusal.
enum class AuthRefusal : int {
    None = 0,
    NoCredentials = 1,
    MalformedCredentials = 2,
    WrongCredentials = 3,
    TooManyFailures = 4,  // the address failed too often lately; nothing was checked
    ChecksBusy = 5,       // too many password checks were waiting; nothing was checked
    WebhookRefused = 6,
    WebhookUnavailable = 7,
};
std::string_view authRefusalText(AuthRefusal refusal);

// Basic credentials as read from a request (both empty when it carried none).
struct Credentials {
    std::string user;
    std::string password;
};

// What the listener_add webhook is told beyond the request itself.
struct ListenerAuthentication {
    std::string mount;
    std::string protocol;        // "http" for a stream listener, "hls" for an HLS player
    uint32_t listenerCount = 0;  // the mount's listeners before this one
};

struct MountConfig;

// What a request handler sees of one request and of the connection it came on. The request
// reader (HTTPSessionFactory) is the implementation; a handler gets it as a shared pointer and
// keeps the connection alive by capturing that pointer in its callbacks. Everything here runs
// on the connection's strand, and the request's state is reset before the next request of a
// kept-alive connection.
//
// A handler ends in exactly one of:
//  - a reply: one of the send* helpers, or writeHead + send with finishResponse as the
//    completion (the access-log line, then the next request or the close). A reply that may
//    keep the connection open calls detectKeepAlive() first;
//  - a hand-over: takeBufferedBytes() and releaseSocket() move the connection into a
//    long-lived session, which answers from then on;
//  - close(), without a reply, only where no client waits for one (it has gone, or a reply
//    has already begun).
// A handler that throws is answered by runGuarded (endFailedRequest).
class RequestContext : public std::enable_shared_from_this<RequestContext> {
  public:
    using BodyHandler = std::function<void(const boost::system::error_code&, std::string)>;

    virtual ~RequestContext() = default;

    // ---- the request
    const std::string& method() const { return method_; }
    // The path after the aliases ("/" already mapped); a handler may send the request on to
    // another path (a fallback mount).
    const std::string& path() const { return path_; }
    void setPath(std::string path) { path_ = std::move(path); }
    // The text after "?"; a handler may replace it (a form sent as the body).
    const std::string& queryString() const { return queryString_; }
    void setQueryString(std::string text) { queryString_ = std::move(text); }
    // The parameters: empty until parseQueryString(), which adds those of queryString()
    // (parseQueryParameters).
    HeaderMap& query() { return query_; }
    void parseQueryString();
    // Header fields by lower-case name; a session taking the connection takes them along.
    virtual HeaderMap& headers() = 0;
    const std::string& requestLine() const { return requestLine_; }
    // The client's address (ClientOrigin::address): the one a trusted proxy forwarded, else
    // the peer's.
    const std::string& clientAddress() const { return clientAddress_; }
    // The text a trusted proxy named the client by when that was no address
    // (ClientOrigin::name): clientAddress() is then the proxy's, and the client's password
    // failures count under this text instead.
    const std::optional<std::string>& clientName() const { return clientName_; }
    bool isHeadRequest() const { return method_ == "HEAD"; }
    // The id of the listener this request becomes (0 until listener admission draws one).
    uint64_t listenerId() const { return listenerId_; }
    void setListenerId(uint64_t id) { listenerId_ = id; }
    // How many fallback mounts the request has been sent on to.
    uint16_t fallbackHops() const { return fallbackHops_; }
    void setFallbackHops(uint16_t hops) { fallbackHops_ = hops; }

    // ---- where it runs
    virtual ServerContext& server() = 0;
    virtual strand_t& strand() = 0;
    // The TLS context of outgoing requests made on behalf of this request.
    virtual ssl_context_ptr clientContext() const = 0;
    virtual bool isTLS() const = 0;
    // The local port of the connection; 0 when it cannot be read.
    virtual uint16_t localPort() const = 0;
    // The connection's own and its peer's addresses (the peer is the TCP peer, not a
    // forwarded address).
    virtual boost::asio::ip::tcp::endpoint localEndpoint(boost::system::error_code& ec) const = 0;
    virtual boost::asio::ip::tcp::endpoint remoteEndpoint(boost::system::error_code& ec) const = 0;
    // Whether the client has closed or reset the connection, askable from any thread; empty
    // when it cannot be told.
    virtual std::function<bool()> clientGoneProbe() { return {}; }
    // When the request's time is up (counted from its first byte).
    virtual std::chrono::steady_clock::time_point requestDeadline() const {
        return std::chrono::steady_clock::time_point::max();
    }

    // ---- replies
    // Keeps the connection after the reply when the request asked for it.
    virtual void detectKeepAlive() = 0;
    // Builds the reply head (and body, unless headersOnly or a HEAD request); nothing is sent.
    virtual void writeHead(const ResponseHead& head, std::string_view body) = 0;
    // Writes the reply text completely, then runs the completion (not after a write error).
    virtual void send(std::function<void()> completion) = 0;
    virtual void send(std::string text, std::function<void()> completion) = 0;
    // Sends the reply head that writeHead built (headersOnly), then `count` bytes of the file
    // from `offset` as its body: sendfile on a plain connection (the head flagged as having
    // more to come, so that it leaves with the body's first bytes), 32 KB reads and writes on
    // TLS, the request deadline pushed on at every step that waits on the peer. Ends in
    // finishResponse once exactly `count` bytes went out; a send error, or a file shorter than
    // announced, closes the connection instead. The reply lets go of the file at the end either
    // way (it never closes it: others may share the descriptor, which closes with its last
    // holder).
    virtual void sendFileReply(std::shared_ptr<vemo::async_file_handle> file, uint64_t offset,
                               uint64_t count) = 0;
    // Writes a piece of the body of the reply whose head has gone out, then runs the
    // completion; the piece is held until the write completes. One piece at a time. The request
    // deadline is pushed on with each piece; a write error closes the connection (the
    // completion does not run). The bytes count in the access-log line.
    virtual void sendBodyPiece(SharedConstBuffer piece, std::function<void()> completion) = 0;
    // The status the access-log line names (a reply passed on as it was written).
    virtual void setStatus(int status) = 0;
    // The access-log line, then the next request of a kept-alive connection, or the close.
    virtual void finishResponse() = 0;
    virtual void close() = 0;
    virtual bool isClosed() const = 0;
    // Ends a request whose handler failed: 500 while no reply head has gone out, after which
    // the connection closes (whatever the failed handler left under way is not waited for);
    // once a reply has begun, the connection closes at once, since a reply cannot be taken
    // back. What the failed handler writes afterwards is dropped. Nothing happens when the
    // connection has closed or left.
    virtual void endFailedRequest() = 0;

    // A whole reply (no cache) ending in finishResponse.
    void sendReply(const ResponseHead& head, std::string_view body = {});
    // Fixed replies, each ending in finishResponse.
    void sendOk();
    void sendAuthRedirect();
    void sendBadRequest();
    // 401 with the error page; when the refusal was that too many password checks wait, 503
    // with Retry-After instead, so that the client can tell it from a wrong password.
    void sendUnauthorized(const std::vector<std::string>& extraHeaders = {});
    void sendHealthUnauthorized();
    // 503 with Retry-After: the password checks are busy, nothing was checked.
    void sendChecksBusy();
    void sendMaxListeners();
    void sendMountInUse();
    void sendNotFound();
    void sendInternalError();
    void sendServiceUnavailable(const std::vector<std::string>& extraHeaders = {});
    void sendMetadataUpdated();
    // A page rendered from an error template.
    void sendTemplatePage(const ResponseHead& head, const std::string& templateName);
    // A head without a body; the completion follows the write.
    void sendHeadersOnly(const ResponseHead& head, std::function<void()> completion);
    // The head of a reply whose body follows as it arrives from an upstream (sendBodyPiece):
    // the upstream's fields except those the head writes itself and those of the upstream
    // connection alone (framing, keep-alive), its Content-Type and Content-Length, so that the
    // player knows where the body ends, and "Cache-Status: miss". The upstream's caching fields
    // (Cache-Control, Expires, Pragma) go out as it sent them, in place of the head's own
    // no-cache lines, which only an upstream without any of them gets. The completion follows
    // the write of the head.
    void sendUpstreamResponse(const HeaderMap& upstreamHeaders, int status, std::string_view reason,
                              std::function<void()> completion);

    // ---- credentials
    // The Basic credentials of the "authorization" field; the user is also stored as the
    // field "username". A missing or malformed field returns false, or throws
    // AuthenticationError when throwOnError.
    bool getBasicCredentials(std::string& user, std::string& password, bool throwOnError);
    // The credentials are the administrator's. A configured password given as a hash is
    // verified off the network threads (PasswordVerifier): the answer may come later, on the
    // strand.
    void isAdmin(AuthCallbacks callbacks);
    // The password the client sent against a configured one (plain, or a hash verified off
    // the network threads); the refusal's reason is kept (authRefusal).
    void checkPassword(const std::string& configured, const std::string& given,
                       AuthCallbacks callbacks);
    // Why the last check of this request refused it (None before any refusal).
    AuthRefusal authRefusal() const { return authRefusal_; }
    // A source for the mount: its stream_auth webhook decides, else its user and password or
    // the administrator. MountNotConfiguredException when the mount is not configured.
    void authenticateSource(const std::string& mount, std::function<void()> onSuccess,
                            std::function<void()> onFailure);
    void checkMountCredentials(const std::string& mount, const Credentials& credentials,
                               bool adminAllowed, AuthCallbacks callbacks);
    // A metadata update ("mount" and mode "updinfo" in the query): the mount's own user and
    // password (not the administrator). InvalidMetadataUpdateError without a mount.
    void authenticateMetadataUpdate(std::function<void()> onSuccess,
                                    std::function<void()> onFailure);

    // ---- URL authentication (the mount's webhooks decide)
    // A listener of the mount: admitted at once when the mount names no listener_add
    // webhook, else as the webhook answers. MountNotConfiguredException when the mount is not
    // configured.
    void authenticateListener(const ListenerAuthentication& listener, AuthCallbacks callbacks);
    // The refusal of a listener: the webhook's redirect (302), else 401 with the webhook's
    // WWW-Authenticate value when it gave one.
    void onListenerAuthFailed();
    // The refusal of a source: the webhook's own status and reason when it gave them, else
    // 401.
    void onSourceAuthFailed();
    // Sends the webhook's custom refusal; false (nothing sent) when the reply gave neither a
    // valid status nor a reason.
    bool sendURLAuthFailure();

    // ---- the body and the hand-over
    // Reads a body held to its Content-Length or sent chunked (de-chunked here), at most
    // `limit` bytes; the callback gets the body, or an error (too large, malformed, I/O). A
    // body that has not come whole by its deadline (counted from the request's head, however
    // it trickles) closes the connection, and the callback gets operation_aborted.
    // A body that the handler leaves unread is dropped after a reply that keeps the
    // connection, unless the reply is an error: then the connection closes.
    virtual void readRequestBody(std::size_t limit, BodyHandler done) = 0;
    // Bytes read past the end of the header block (a source's first audio).
    virtual std::string takeBufferedBytes() = 0;
    // The connection leaves the reader, which closes nothing afterwards.
    virtual tls_socket_t releaseSocket() = 0;
    virtual bool holdsSocket() const = 0;

    // Runs a request handler, or a continuation of one that comes after it returned: an
    // unconfigured mount is answered 404, any other failure is logged and ends the request
    // (endFailedRequest); neither reaches the worker's loop.
    void runGuarded(const std::function<void()>& step);

  protected:
    // The request as read; the reader fills and resets it.
    std::string method_;
    std::string path_;
    std::string queryString_;
    HeaderMap query_;
    std::string requestLine_;
    std::string clientAddress_ = "0.0.0.0";
    std::optional<std::string> clientName_;
    uint64_t listenerId_ = 0;
    uint16_t fallbackHops_ = 0;
    AuthRefusal authRefusal_ = AuthRefusal::None;

  private:
    using Form = std::map<std::string, std::string>;
    // Reads the Basic credentials for a check; a missing or malformed field is refused with
    // its reason.
    bool readCredentials(Credentials& credentials, const AuthCallbacks& callbacks);
    void refuse(AuthRefusal why, const AuthCallbacks& callbacks);
    // The password check as PasswordVerifier answers it; the continuation runs on the
    // strand, inside or after the call, guarded like a request handler.
    void checkPasswordThen(const std::string& configured, const std::string& given,
                           std::function<void(PasswordCheck)> done);
    void sendStreamAuthWebhook(const std::shared_ptr<const MountConfig>& mountConfig,
                               const std::string& mount, const Credentials& credentials,
                               AuthCallbacks callbacks);
    void sendListenerAddWebhook(const std::shared_ptr<const MountConfig>& mountConfig,
                                const ListenerAuthentication& listener,
                                const Credentials& credentials, AuthCallbacks callbacks);
    // Fields and webhook headers for the request headers the mount forwards.
    void addForwardedHeaders(const MountConfig& mountConfig, Form& form, Form& webhookHeaders);
    struct WebhookPost {
        std::string url;
        std::string expectedLine;  // the reply line that admits
        std::shared_ptr<const Form> form;
        std::shared_ptr<const Form> headers;
    };
    // Posts the form; the reply decides against the expected line.
    void postURLAuthForm(WebhookPost post, AuthCallbacks callbacks);
    void onURLAuthResponse(const std::string& expectedLine, const std::string& headerBlock,
                           const std::string& body, AuthCallbacks callbacks);
};
