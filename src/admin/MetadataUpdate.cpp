// The metadata update endpoint (/admin/metadata): sets a connected source's
// title, or forwards the update to the mount's origin server when the mount has
// no source here.
#include "admin/AdminHandlers.h"
#include "admin/MetadataForwarding.h"
#include "client/BeastHTTPFactory.h"
#include "client/LogSafeURL.h"
#include "foundation/HeaderFields.h"
#include "foundation/PathUtil.h"
#include "foundation/ServerConfig.h"
#include "foundation/StreamingException.h"
#include "frontend/RequestContext.h"
#include "frontend/ServerContext.h"
#include "logger/Logger.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingServices.h"

namespace {

using Request = std::shared_ptr<RequestContext>;

const std::string& requiredMount(const HeaderMap& query) {
    auto it = query.find("mount");
    if (it == query.end()) {
        throw InvalidMetadataUpdateError("No mount specified in metadata update.");
    }
    return it->second;
}

void applyMetadataUpdate(const Request& request, StreamingServices& streaming) {
    try {
        const std::string& mount = requiredMount(request->query());
        // (The credential check refuses any other mode before this runs.)
        if (headerOrEmpty(request->query(), "mode") != "updinfo") {
            request->sendBadRequest();
            return;
        }
        // The source may have left while the credentials were checked.
        auto source = streaming.sources().find(mount);
        if (!source) {
            request->sendNotFound();
            return;
        }
        source->setTitle(headerOrEmpty(request->query(), "song"));
        request->sendMetadataUpdated();
    } catch (const std::exception&) {
        request->sendInternalError();
    }
}

// The origin did not answer: the client hears so rather than waiting for a reply that never
// comes.
void onMetadataProxyFailed(const Request& request, const std::string& mount) {
    LOG(LogLevel::Error, "{}: Metadata proxying failed", escapeLogValue(mount));
    request->sendReply({.status = 502, .reason = "Bad Gateway"});
}

void relayOriginStatus(const Request& request, const std::string& mount,
                       const std::string& headerBlock, const std::string& body) {
    bool valid = false;
    int relayed = 0;
    if (readRelayedStatus(headerBlock, valid, relayed)) {
        if (valid) {
            request->setStatus(relayed);
        } else {
            LOG(LogLevel::Error, "{}: Invalid HTTP status code in response from redirect",
                escapeLogValue(mount));
        }
    }
    request->send(relayedResponseText(headerBlock, body), [request] { request->finishResponse(); });
}

void proxyMetadataToOrigin(const Request& request, const std::string& originURL) {
    const std::string mount = requiredMount(request->query());
    const std::string& song = headerOrEmpty(request->query(), "song");
    const std::string target = originMetadataURL(originURL);

    auto params = std::make_shared<HeaderMap>(request->query());
    params->insert_or_assign("x-vemo-proxied", std::string("1"));
    // The origin checks the client's own credentials; only the fields about this
    // one connection stay behind.
    auto headers = std::make_shared<const HeaderMap>(headersForOrigin(request->headers()));

    LOG(LogLevel::Info, "{}: Proxying metadata \"{}\" to: {}", escapeLogValue(mount),
        escapeLogValue(song), urlForLog(target));

    ServerContext& server = request->server();
    auto factory = std::make_shared<BeastHTTPFactory>(&server.getIoContext(), &server.getStrand(),
                                                      request->clientContext());
    factory->request(
        {.url = target,
         .method = BeastHTTPFactory::GET,
         .params = params,
         .headers = headers,
         .proxy = &server.config().proxy,
         .keepAlive = [factory] {},
         .onError = [request, mount] { onMetadataProxyFailed(request, mount); },
         .onResponse =
             [request, mount](const std::string& headerBlock, const std::string& body) {
                 relayOriginStatus(request, mount, headerBlock, body);
             }});
}

void onOriginLocation(const Request& request, const std::string& mount, const std::string& url,
                      const std::string& headerBlock) {
    // A reply that names no origin on a line of its own is as malformed as one that names none.
    std::string origin;
    if (!findOriginLocation(headerBlock, origin)) {
        LOG(LogLevel::Error,
            "{}: Origin finding request failed during req to {}. Malformed "
            "response from {}.",
            escapeLogValue(mount), escapeLogValue(request->path()), urlForLog(url));
        request->sendNotFound();
        return;
    }
    try {
        proxyMetadataToOrigin(request, origin);
    } catch (const std::exception&) {
        request->sendInternalError();
    }
}

void onOriginRequestFailed(const Request& request) {
    LOG(LogLevel::Error, "{}: Origin finding request failed", escapeLogValue(request->path()));
    request->sendUnauthorized();
}

void forwardMetadataUpdate(const Request& request) {
    const std::string mount = requiredMount(request->query());
    // No other mode is known; the client waits for an answer all the same.
    if (headerOrEmpty(request->query(), "mode") != "updinfo") {
        request->sendBadRequest();
        return;
    }
    // The mount becomes part of the discovery URL: it may name a mount, never
    // change the request's path or query.
    if (!isValidMountName(mount)) {
        request->sendNotFound();
        return;
    }
    ServerContext& server = request->server();
    const std::string url = server.config().streamOriginDiscoveryUrl + encodeMountForURL(mount);
    auto factory = std::make_shared<BeastHTTPFactory>(&server.getIoContext(), &server.getStrand(),
                                                      request->clientContext());
    factory->request(
        {.url = url,
         .method = BeastHTTPFactory::GET,
         .params = std::make_shared<const HeaderMap>(),
         .proxy = &server.config().proxy,
         .keepAlive = [factory] {},
         .onError = [request] { onOriginRequestFailed(request); },
         .onResponse =
             [request, mount, url](const std::string& headerBlock, const std::string&) {
                 onOriginLocation(request, mount, url, headerBlock);
             }});
}

}  // namespace

bool handleMetadataUpdate(const Request& request, StreamingServices& streaming) {
    try {
        request->parseQueryString();
        const std::string& mount = requiredMount(request->query());
        // Only proves that a source is connected; the update looks it up again.
        if (!streaming.sources().find(mount)) {
            if (request->query().count("x-vemo-proxied") != 0) {
                request->sendInternalError();
                LOG(LogLevel::Error,
                    "Metadata request already proxied to us and no source is "
                    "connected, "
                    "ignoring.");
            } else if (!streaming.config().streamOriginDiscoveryUrl.empty()) {
                forwardMetadataUpdate(request);
            } else {
                request->sendNotFound();
            }
            return true;
        }
    } catch (const std::exception&) {
        request->sendInternalError();
        return true;
    }
    request->authenticateMetadataUpdate(
        [request, &streaming] { applyMetadataUpdate(request, streaming); },
        [request] { request->sendUnauthorized(); });
    return true;
}
