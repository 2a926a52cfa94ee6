// URL authentication: a mount's listener_add and stream_auth webhooks admit its listeners and
// sources. The form goes out as a POST; the reply's instruction fields join the request's
// fields and the expected line in its head or body admits. Everything runs on the
// connection's strand; the pending webhook holds the request (and so the connection).
//
// The forms carry the client's password: they are never logged, and the request client logs
// the webhook URL without its user info and query.

#include <memory>
#include <string>
#include <utility>

#include "client/BeastHTTPFactory.h"
#include "foundation/HeaderFields.h"
#include "foundation/MountConfig.h"
#include "foundation/ServerConfig.h"
#include "frontend/FrontendTimeouts.h"
#include "frontend/RequestContext.h"
#include "frontend/ServerContext.h"
#include "frontend/URLAuthReply.h"
#include "stats/RealtimeStatsCollector.h"

namespace asio = boost::asio;

namespace {

// Request fields a source's form repeats when the source sent them.
constexpr const char* kSourceFields[] = {"content-type", "ice-bitrate", "ice-samplerate",
                                         "ice-channels", "ice-kick"};
// Query parameters a metadata update's form repeats.
constexpr const char* kUpdateParameters[] = {"song", "json"};

}  // namespace

void RequestContext::authenticateListener(const ListenerAuthentication& listener,
                                          AuthCallbacks callbacks) {
    auto mountConfig = server().config().requireMountConfig(listener.mount);
    if (mountConfig->listenerAddUrl.empty()) {
        callbacks.onSuccess();
        return;
    }
    // Credentials are optional here: without them the service sees empty ones.
    Credentials credentials;
    getBasicCredentials(credentials.user, credentials.password, false);
    sendListenerAddWebhook(mountConfig, listener, credentials, std::move(callbacks));
}

void RequestContext::addForwardedHeaders(const MountConfig& mountConfig, Form& form,
                                         Form& webhookHeaders) {
    for (const std::string& name : mountConfig.forwardedHeaders) {
        auto it = headers().find(name);
        if (it == headers().end()) {
            continue;
        }
        const std::string field = mountConfig.headerPrefix + name;
        form[field] = it->second;
        webhookHeaders[field] = it->second;
    }
}

void RequestContext::sendListenerAddWebhook(const std::shared_ptr<const MountConfig>& mountConfig,
                                            const ListenerAuthentication& listener,
                                            const Credentials& credentials,
                                            AuthCallbacks callbacks) {
    boost::system::error_code ec;
    const auto local = localEndpoint(ec);
    if (ec) {
        callbacks.onFailure();
        return;
    }
    auto form = std::make_shared<Form>();
    auto webhookHeaders = std::make_shared<Form>();
    Form& f = *form;
    f["action"] = "listener_add";
    f["mount"] = queryString().empty() ? listener.mount : listener.mount + "?" + queryString();
    f["server"] = local.address().to_string();
    f["port"] = std::to_string(local.port());
    f["ip"] = clientAddress();
    f["user"] = credentials.user;
    f["pass"] = credentials.password;
    f["protocol"] = listener.protocol;
    f["client"] = std::to_string(listenerId());
    f["agent"] = headerOrEmpty(headers(), "user-agent");
    f["referer"] = headerOrEmpty(headers(), "referer");
    addForwardedHeaders(*mountConfig, f, *webhookHeaders);
    f["listener-count"] = std::to_string(listener.listenerCount);

    WebhookPost post{mountConfig->listenerAddUrl, expectedAuthLine(mountConfig->listenerAddHeader),
                     form, std::move(webhookHeaders)};
    auto collector = server().realtimeStatsCollector();
    if (!collector || collector->isDisabled()) {
        postURLAuthForm(std::move(post), std::move(callbacks));
        return;
    }
    // The form goes out with the listening totals when Redis gives them in time, without
    // them otherwise; the collector runs exactly one of the two continuations.
    auto self = shared_from_this();
    auto next = [self, post, callbacks]() mutable {
        asio::dispatch(self->strand(),
                       [self, post = std::move(post), callbacks = std::move(callbacks)]() mutable {
                           self->postURLAuthForm(std::move(post), std::move(callbacks));
                       });
    };
    // Recordings key a listener without a user agent by the access log's "-"; the lookup
    // uses the same key.
    static const std::string noAgent = "-";
    const std::string& agent = headerOr(headers(), "user-agent", noAgent);
    collector->queryListenDurations({listener.mount, clientAddress(), agent}, form, next, next);
}

void RequestContext::sendStreamAuthWebhook(const std::shared_ptr<const MountConfig>& mountConfig,
                                           const std::string& mount, const Credentials& credentials,
                                           AuthCallbacks callbacks) {
    boost::system::error_code localError;
    boost::system::error_code remoteError;
    const auto local = localEndpoint(localError);
    const auto remote = remoteEndpoint(remoteError);
    if (localError || remoteError) {
        callbacks.onFailure();
        return;
    }
    auto form = std::make_shared<Form>();
    auto webhookHeaders = std::make_shared<Form>();
    Form& f = *form;
    f["action"] = "stream_auth";
    f["mount"] = mount;
    f["server"] = local.address().to_string();
    f["port"] = std::to_string(local.port());
    f["ip"] = remote.address().to_string();
    f["user"] = credentials.user;
    f["pass"] = credentials.password;
    f["admin"] = std::string("0");  // a literal this short trips a false -Wrestrict
    f["http_status"] = requestLine();
    for (const char* name : kSourceFields) {
        if (auto it = headers().find(name); it != headers().end()) {
            f[name] = it->second;
        }
    }
    for (const char* name : kUpdateParameters) {
        if (auto it = query().find(name); it != query().end()) {
            f[name] = it->second;
        }
    }
    addForwardedHeaders(*mountConfig, f, *webhookHeaders);
    postURLAuthForm({mountConfig->streamAuthUrl, expectedAuthLine(mountConfig->streamAuthHeader),
                     std::move(form), std::move(webhookHeaders)},
                    std::move(callbacks));
}

void RequestContext::postURLAuthForm(WebhookPost post, AuthCallbacks callbacks) {
    ServerContext& srv = server();
    auto factory =
        std::make_shared<BeastHTTPFactory>(&srv.getIoContext(), &strand(), clientContext());
    factory->setTimeout(FrontendTimeouts::get().webhook);
    auto self = shared_from_this();
    // Copied before the call: the response handler below takes the callbacks.
    auto onFailure = [self, onFailure = callbacks.onFailure] {
        self->authRefusal_ = AuthRefusal::WebhookUnavailable;
        onFailure();
    };
    // A URL that does not parse, a failed exchange and the deadline all end in onError: the
    // client is refused, never left without an answer. The request's own handlers keep it
    // alive; the factory is not needed once it started.
    factory->request(
        {.url = post.url,
         .method = BeastHTTPFactory::POST,
         .params = std::move(post.form),
         .headers = std::move(post.headers),
         .proxy = &srv.config().proxy,
         .keepAlive = []() {},
         .onError = std::move(onFailure),
         .onResponse =
             [self, expected = std::move(post.expectedLine), callbacks = std::move(callbacks)](
                 const std::string& headerBlock, const std::string& body) {
                 self->onURLAuthResponse(expected, headerBlock, body, callbacks);
             }});
}

void RequestContext::onURLAuthResponse(const std::string& expectedLine,
                                       const std::string& headerBlock, const std::string& body,
                                       AuthCallbacks callbacks) {
    HeaderMap replyFields;
    parseHeaderBlock(headerBlock, replyFields);
    copyInstructionHeaders(replyFields, headers());
    if (urlAuthReplyAdmits(expectedLine, headerBlock, body)) {
        callbacks.onSuccess();
    } else {
        refuse(AuthRefusal::WebhookRefused, callbacks);
    }
}

bool RequestContext::sendURLAuthFailure() {
    int status = 401;
    bool custom = false;
    if (auto it = headers().find("icecast-resp-status"); it != headers().end()) {
        if (auto parsed = customRefusalStatus(it->second)) {
            status = *parsed;
            custom = true;
        }
    }
    std::string reason = "Unauthorized";
    auto reasonIt = headers().find("icecast-resp-reason");
    if (reasonIt != headers().end()) {
        reason = reasonIt->second;
    } else if (!custom) {
        return false;
    }
    writeHead({.status = status, .reason = reason, .extraHeaders = {"ice-caps: kick"}}, {});
    auto self = shared_from_this();
    send([self]() { self->finishResponse(); });
    return true;
}

void RequestContext::onSourceAuthFailed() {
    if (!sendURLAuthFailure()) {
        sendUnauthorized();
    }
}

void RequestContext::onListenerAuthFailed() {
    // Only a web address (or a reference relative to this server) goes out as the Location: a
    // "javascript:" or "data:" one would run in the player's page. Others get the plain
    // refusal.
    if (auto it = headers().find("icecast-auth-redirect");
        it != headers().end() && isAllowedAuthRedirect(it->second)) {
        sendAuthRedirect();
        return;
    }
    auto it = headers().find("icecast-www-authenticate");
    if (it == headers().end()) {
        sendUnauthorized();
        return;
    }
    sendUnauthorized({"WWW-Authenticate: " + it->second});
}
