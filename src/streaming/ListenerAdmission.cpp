// Listener admission: what a GET or HEAD of a mount turns into (a listener session, a reply,
// a fallback mount, or a decline to the router). Members of HTTPSessionFactory that run on the
// connection's strand.

#include <charconv>
#include <memory>
#include <string>

#include "foundation/MountConfig.h"
#include "foundation/RandomGenerator.h"
#include "foundation/ServerConfig.h"
#include "foundation/StreamingException.h"
#include "frontend/HTTPResponderImpl.h"
#include "frontend/HTTPSessionFactory.h"
#include "logger/Logger.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/ListenerRegistry.h"
#include "streaming/ListenerSettings.h"
#include "streaming/SourceSessionMap.h"

namespace {
constexpr uint16_t kMaxFallbackHops = 10;
}

bool HTTPSessionFactory::handleListenerRequest() {
    // Every road below decides about in-band titles, and "no-icy-metadata" is a query
    // parameter: the query is parsed first, whichever road the request takes.
    parseQueryString();

    std::shared_ptr<MountConfig> config;
    try {
        config = getServerConfig().getMountConfig(path);
    } catch (const MountNotConfiguredException&) {
        return false;
    }

    auto source = server->getSourceSessions()->find(path);
    if (source) {
        if (checkListenerLimit(path, config)) {
            return true;
        }
        if (source->isConnected()) {
            startListener(source, wantsIcyMetadata(), isHeadRequest());
            return true;
        }
        if (startFileSource()) {
            return true;
        }
        return tryFallback();
    }

    if (!config->relayUrl.empty() && config->relayEnabled) {
        const uint64_t icyMetadata = wantsIcyMetadata();
        const bool headRequest = isHeadRequest();
        auto self = shared_from_this();
        startOnDemandRelay(
            config->relayUrl, path, config,
            [self, icyMetadata, headRequest]() {
                self->startListener(nullptr, icyMetadata, headRequest);
            },
            [self]() { self->onOnDemandRelayFailed(); });
        return true;
    }
    if (startFileSource()) {
        return true;
    }
    return tryFallback();
}

bool HTTPSessionFactory::checkListenerLimit(const std::string& mount,
                                            const std::shared_ptr<MountConfig>& config) {
    const uint32_t count = server->getListenerRegistry()->listenerCount(mount);
    if (config && config->maxListeners > 0 && int64_t(count) >= config->maxListeners) {
        sendMaxListeners();
        return true;
    }
    const int32_t maxClients = getServerConfig().maxClients;
    // The global limit is compared with this mount's own listeners, not the server's total.
    if (maxClients > 0 && int64_t(count) >= maxClients) {
        sendMaxListeners();
        return true;
    }
    return false;
}

uint64_t HTTPSessionFactory::wantsIcyMetadata() {
    uint64_t value = 0;
    auto header = requestHeaders.find("icy-metadata");
    if (header != requestHeaders.end()) {
        const std::string& text = header->second;
        int32_t parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
            LOG(4, "Invalid icy-metadata");
        } else {
            // A negative value, taken as unsigned, still asks for titles.
            value = static_cast<uint64_t>(static_cast<int64_t>(parsed));
        }
    }
    if (query.count("no-icy-metadata") > 0) {
        return 0;
    }
    auto agent = requestHeaders.find("user-agent");
    if (agent != requestHeaders.end() && agent->second.find(" GSA/") != std::string::npos) {
        return 0;
    }
    return value;
}

void HTTPSessionFactory::startListener(std::shared_ptr<HTTPSourceSession> source,
                                       uint64_t icyMetadata, bool headRequest) {
    if (!source) {
        source = server->getSourceSessions()->find(path);
        if (!source) {
            sendNotFound();
            return;
        }
    }
    std::shared_ptr<MountConfig> config;
    try {
        config = getServerConfig().getMountConfig(path);
    } catch (const MountNotConfiguredException&) {
    }

    if (query.count("range") > 0) {
        // A live stream has no byte ranges.
        writeHead(416, "Range Not Satisfiable", "", "", 0, false, {});
        send([self = shared_from_this()]() { self->finishResponse(); });
        return;
    }

    listenerId = RandomGenerator::instance().next();
    parseQueryString();
    if (auto referer = query.find("referer"); referer != query.end()) {
        requestHeaders["referer"] = referer->second;
    }
    const int32_t startMode = listener_settings::startModeForLatency(query);

    if (!config || config->listenerAddUrl.empty() || headRequest) {
        createListener(std::move(source), icyMetadata, headRequest, startMode);
        return;
    }
    auto self = shared_from_this();
    authenticateListener(
        path, "http",
        [self, source, icyMetadata, headRequest, startMode]() {
            self->createListener(source, icyMetadata, headRequest, startMode);
        },
        [self]() { self->onListenerAuthFailed(); });
}

void HTTPSessionFactory::createListener(std::shared_ptr<HTTPSourceSession> source,
                                        uint64_t icyMetadata, bool headRequest, int32_t startMode) {
    if (!holdsSocket()) {
        return;
    }
    auto session = std::make_shared<HTTPListenerSession>(
        releaseSocket(), server->getIoContext(), server, std::move(source), icyMetadata,
        headRequest, requestLine, path, std::move(requestHeaders), queryString, listenerId,
        startMode);
    requestHeaders.clear();
    server->getListenerRegistry()->addListener(session);
    session->start();
}

void HTTPSessionFactory::startOnDemandRelay(const std::string& url, const std::string& mount,
                                            const std::shared_ptr<MountConfig>&,
                                            std::function<void()>,
                                            std::function<void()> onFailure) {
    // On-demand relays are not available yet: the request takes the relay's failure road
    // (fallback mount, else 503).
    LOG(3, "{}: On-demand relay from {} is not available", mount, url);
    boost::asio::post(*strand, std::move(onFailure));
}

bool HTTPSessionFactory::startFileSource() {
    // Looping audio-file sources are not available yet: the request goes on to the fallback.
    return false;
}

void HTTPSessionFactory::onFileSourceFailed() {
    sendServiceUnavailable();
}

void HTTPSessionFactory::onOnDemandRelayFailed() {
    if (!holdsSocket() || closed.load()) {
        return;
    }
    if (!tryFallback()) {
        sendServiceUnavailable();
    }
}

bool HTTPSessionFactory::tryFallback() {
    std::shared_ptr<MountConfig> config;
    try {
        config = getServerConfig().getMountConfig(path);
    } catch (const MountNotConfiguredException&) {
        return false;
    }
    if (!config->fallbackEnabled || config->fallbackMount.empty()) {
        return false;
    }
    path = config->fallbackMount;
    if (fallbackHops < kMaxFallbackHops) {
        ++fallbackHops;
        return handleListenerRequest();
    }
    LOG(3,
        "{}: Maximum fallback recursion limit reached. This can be caused two mounts that "
        "fallback to each other, causing an infinite loop.",
        path);
    sendServiceUnavailable();
    return true;
}

void HTTPSessionFactory::authenticateListener(const std::string& mount, const std::string&,
                                              std::function<void()>,
                                              std::function<void()> onFailure) {
    // The listener_add webhook is not wired in yet. A mount that asks for it must not admit
    // listeners unchecked, so until then its listeners are refused.
    LOG(3, "{}: listener_add authentication is not available; refusing the listener", mount);
    onFailure();
}

void HTTPSessionFactory::onListenerAuthFailed() {
    if (requestHeaders.count("icecast-auth-redirect") > 0) {
        sendAuthRedirect();
        return;
    }
    sendUnauthorized();
}
