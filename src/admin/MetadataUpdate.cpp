// The metadata update endpoint (/admin/metadata): sets a connected source's
// title, or forwards the update to the mount's origin server when the mount has
// no source here.
#include "admin/MetadataForwarding.h"
#include "client/BeastHTTPFactory.h"
#include "client/LogSafeURL.h"
#include "foundation/PathUtil.h"
#include "foundation/ServerConfig.h"
#include "foundation/StreamingException.h"
#include "frontend/HTTPResponderImpl.h"
#include "frontend/HTTPSessionFactory.h"
#include "logger/Logger.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/SourceSessionMap.h"

namespace {

const std::string& queryValue(const HeaderMap& query, const char* name) {
    static const std::string empty;
    auto it = query.find(name);
    return it == query.end() ? empty : it->second;
}

const std::string& requiredMount(const HeaderMap& query) {
    auto it = query.find("mount");
    if (it == query.end()) {
        throw InvalidMetadataUpdateError("No mount specified in metadata update.");
    }
    return it->second;
}

}  // namespace

void HTTPSessionFactory::handleMetadataUpdate() {
    try {
        parseQueryString();
        const std::string& mount = requiredMount(query);
        try {
            // Only proves that a source is connected; the update looks it up again.
            server->getSourceSessions()->get(mount);
        } catch (const MountNotFoundException&) {
            if (query.count("x-vemo-proxied") != 0) {
                sendInternalError();
                LOG(4,
                    "Metadata request already proxied to us and no source is "
                    "connected, "
                    "ignoring.");
            } else if (!getServerConfig().getStreamOriginDiscoveryUrl().empty()) {
                forwardMetadataUpdate();
            } else {
                sendNotFound();
            }
            return;
        }
    } catch (const MountNotConfiguredException&) {
        sendNotFound();
        return;
    } catch (const std::exception&) {
        sendInternalError();
        return;
    }
    auto self = shared_from_this();
    authenticateMetadataUpdate([self] { self->applyMetadataUpdate(); },
                               [self] { self->onMetadataUpdateUnauthorized(); });
}

void HTTPSessionFactory::applyMetadataUpdate() {
    try {
        const std::string& mount = requiredMount(query);
        if (queryValue(query, "mode") != "updinfo") {
            close();
            return;
        }
        // The source may have left while the credentials were checked.
        auto source = server->getSourceSessions()->get(mount);
        source->setTitle(queryValue(query, "song"));
        sendMetadataUpdated();
    } catch (const MountNotFoundException&) {
        sendNotFound();
    } catch (const MountNotConfiguredException&) {
        sendNotFound();
    } catch (const std::exception&) {
        sendInternalError();
    }
}

void HTTPSessionFactory::onMetadataUpdateUnauthorized() {
    sendUnauthorized();
}

void HTTPSessionFactory::forwardMetadataUpdate() {
    const std::string mount = requiredMount(query);
    if (queryValue(query, "mode") != "updinfo") {
        close();
        return;
    }
    // The mount becomes part of the discovery URL: it may name a mount, never
    // change the request's path or query.
    if (!isValidMountName(mount)) {
        sendNotFound();
        return;
    }
    const std::string url =
        getServerConfig().getStreamOriginDiscoveryUrl() + encodeMountForURL(mount);
    auto factory = std::make_shared<BeastHTTPFactory>(&server->getIoContext(), &server->getStrand(),
                                                      clientContext);
    auto self = shared_from_this();
    factory->request(
        url, BeastHTTPFactory::GET, std::make_shared<const BeastHTTPFactory::header_map_t>(),
        nullptr, getServerConfig().proxy, [factory] {}, [self] { self->onOriginRequestFailed(); },
        [self, mount, url](const std::string& headerBlock, const std::string&) {
            self->onOriginLocation(mount, url, headerBlock);
        });
}

void HTTPSessionFactory::onOriginLocation(const std::string& mount, const std::string& url,
                                          const std::string& headerBlock) {
    if (headerBlock.find("Location: ") == std::string::npos) {
        LOG(4,
            "{}: Origin finding request failed during req to {}. Malformed "
            "response from {}.",
            escapeLogValue(mount), escapeLogValue(path), urlForLog(url));
        sendNotFound();
        return;
    }
    std::string origin;
    if (!findOriginLocation(headerBlock, origin)) {
        close();
        return;
    }
    try {
        proxyMetadataToOrigin(origin);
    } catch (const std::exception&) {
        sendInternalError();
    }
}

void HTTPSessionFactory::onOriginRequestFailed() {
    LOG(4, "{}: Origin finding request failed", escapeLogValue(path));
    sendUnauthorized();
}

void HTTPSessionFactory::proxyMetadataToOrigin(const std::string& originURL) {
    const std::string mount = requiredMount(query);
    const std::string& song = queryValue(query, "song");
    const std::string target = originMetadataURL(originURL);

    auto params = std::make_shared<BeastHTTPFactory::header_map_t>(query);
    (*params)["x-vemo-proxied"] = "1";
    // The origin checks the client's own credentials; only the fields about this
    // one connection stay behind.
    auto headers =
        std::make_shared<const BeastHTTPFactory::header_map_t>(headersForOrigin(requestHeaders));

    LOG(2, "{}: Proxying metadata \"{}\" to: {}", escapeLogValue(mount), escapeLogValue(song),
        urlForLog(target));

    auto factory = std::make_shared<BeastHTTPFactory>(&server->getIoContext(), &server->getStrand(),
                                                      clientContext);
    auto self = shared_from_this();
    factory->request(
        target, BeastHTTPFactory::GET, params, headers, getServerConfig().proxy, [factory] {},
        [mount] { onMetadataProxyFailed(mount); },
        [self, mount](const std::string& headerBlock, const std::string& body) {
            self->relayOriginStatus(mount, headerBlock, body);
        });
}

void HTTPSessionFactory::relayOriginStatus(const std::string& mount, const std::string& headerBlock,
                                           const std::string& body) {
    bool valid = false;
    int relayed = 0;
    if (readRelayedStatus(headerBlock, valid, relayed)) {
        if (valid) {
            status = relayed;
        } else {
            LOG(4, "{}: Invalid HTTP status code in response from redirect", escapeLogValue(mount));
        }
    }
    send(relayedResponseText(headerBlock, body),
         [self = shared_from_this()] { self->finishResponse(); });
}

void HTTPSessionFactory::onMetadataProxyFailed(const std::string& mount) {
    LOG(4, "{}: Metadata proxying failed", escapeLogValue(mount));
}
