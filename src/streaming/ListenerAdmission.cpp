// Listener admission: what a GET or HEAD of a mount turns into (a listener session, a reply,
// a fallback mount, or a decline to the routes after it). Runs on the connection's strand.

#include <charconv>
#include <functional>
#include <memory>
#include <string>

#include "foundation/MountConfig.h"
#include "foundation/RandomGenerator.h"
#include "foundation/ServerConfig.h"
#include "frontend/RequestContext.h"
#include "logger/Logger.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/ListenerSettings.h"
#include "streaming/StreamingHandlers.h"
#include "streaming/StreamingServices.h"

namespace {

using Request = std::shared_ptr<RequestContext>;

constexpr uint16_t kMaxFallbackHops = 10;

// How the listener wants its stream: in-band titles, a HEAD request.
struct ListenerWish {
    uint64_t icyMetadata = 0;
    bool headRequest = false;
};

bool tryFallback(const Request& request, StreamingServices& streaming);

// True when the listener is refused (the 403 has been sent).
bool checkListenerLimit(const Request& request, StreamingServices& streaming,
                        const std::string& mount,
                        const std::shared_ptr<const MountConfig>& config) {
    const uint32_t count = streaming.listeners().listenerCount(mount);
    if (config && config->maxListeners > 0 && int64_t(count) >= config->maxListeners) {
        request->sendMaxListeners();
        return true;
    }
    const int32_t maxClients = streaming.config().maxClients;
    // The global limit is compared with this mount's own listeners, not the server's total.
    if (maxClients > 0 && int64_t(count) >= maxClients) {
        request->sendMaxListeners();
        return true;
    }
    return false;
}

uint64_t wantsIcyMetadata(const Request& request) {
    const HeaderMap& headers = request->headers();
    uint64_t value = 0;
    auto header = headers.find("icy-metadata");
    if (header != headers.end()) {
        const std::string& text = header->second;
        int32_t parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
            LOG(LogLevel::Error, "Invalid icy-metadata");
        } else {
            // A negative value, taken as unsigned, still asks for titles.
            value = static_cast<uint64_t>(static_cast<int64_t>(parsed));
        }
    }
    if (request->query().count("no-icy-metadata") > 0) {
        return 0;
    }
    auto agent = headers.find("user-agent");
    if (agent != headers.end() && agent->second.find(" GSA/") != std::string::npos) {
        return 0;
    }
    return value;
}

ListenerWish listenerWish(const Request& request) {
    return {wantsIcyMetadata(request), request->isHeadRequest()};
}

void createListener(const Request& request, StreamingServices& streaming,
                    std::shared_ptr<HTTPSourceSession> source, ListenerWish wish,
                    ReaderStartMode startMode) {
    if (!request->holdsSocket()) {
        return;
    }
    HTTPStreamingServer& server = request->server();
    auto session = std::make_shared<HTTPListenerSession>(
        request->releaseSocket(), server.getIoContext(), &server, std::move(source),
        wish.icyMetadata, wish.headRequest, request->requestLine(), request->path(),
        std::move(request->headers()), request->queryString(), request->listenerId(), startMode);
    request->headers().clear();
    streaming.listeners().addListener(session);
    session->start();
}

void startListener(const Request& request, StreamingServices& streaming,
                   std::shared_ptr<HTTPSourceSession> source, ListenerWish wish) {
    if (!source) {
        source = streaming.sources().find(request->path());
        if (!source) {
            request->sendNotFound();
            return;
        }
    }
    auto config = streaming.config().getMountConfig(request->path());

    if (request->query().count("range") > 0) {
        // A live stream has no byte ranges.
        request->sendReply(416, "Range Not Satisfiable", "", "");
        return;
    }

    request->setListenerId(RandomGenerator::instance().next());
    request->parseQueryString();
    if (auto referer = request->query().find("referer"); referer != request->query().end()) {
        request->headers()["referer"] = referer->second;
    }
    const ReaderStartMode startMode = listener_settings::startModeForLatency(request->query());

    if (!config || config->listenerAddUrl.empty() || wish.headRequest) {
        createListener(request, streaming, std::move(source), wish, startMode);
        return;
    }
    const std::string mount = request->path();
    request->authenticateListener({mount, "http", streaming.listeners().listenerCount(mount)},
                                  {[request, &streaming, source, wish, startMode]() {
                                       createListener(request, streaming, source, wish, startMode);
                                   },
                                   [request]() { request->onListenerAuthFailed(); }});
}

// On-demand relays are not built yet: the request takes the relay's failure road.
void startOnDemandRelay(const Request& request, const std::string& url,
                        std::function<void()> /*onReady*/, std::function<void()> onFailure) {
    LOG(LogLevel::Warning, "{}: On-demand relay from {} is not available", request->path(), url);
    boost::asio::post(request->strand(), std::move(onFailure));
}

// A relay that did not come: the fallback mount, else 503.
void onOnDemandRelayFailed(const Request& request, StreamingServices& streaming) {
    if (!request->holdsSocket() || request->isClosed()) {
        return;
    }
    if (!tryFallback(request, streaming)) {
        request->sendServiceUnavailable();
    }
}

// Looping audio-file sources are not built yet: the request goes on to the fallback.
bool startFileSource() {
    return false;
}

bool tryFallback(const Request& request, StreamingServices& streaming) {
    auto config = streaming.config().getMountConfig(request->path());
    if (!config || !config->fallbackEnabled || config->fallbackMount.empty()) {
        return false;
    }
    request->setPath(config->fallbackMount);
    if (request->fallbackHops() < kMaxFallbackHops) {
        request->setFallbackHops(request->fallbackHops() + 1);
        return handleListenerRequest(request, streaming);
    }
    LOG(LogLevel::Warning,
        "{}: Maximum fallback recursion limit reached. This can be caused two mounts that "
        "fallback to each other, causing an infinite loop.",
        request->path());
    request->sendServiceUnavailable();
    return true;
}

}  // namespace

bool handleListenerRequest(const Request& request, StreamingServices& streaming) {
    // Every road below decides about in-band titles, and "no-icy-metadata" is a query
    // parameter: the query is parsed first, whichever road the request takes.
    request->parseQueryString();
    const std::string& mount = request->path();

    auto config = streaming.config().getMountConfig(mount);
    if (!config) {
        return false;
    }

    auto source = streaming.sources().find(mount);
    if (source) {
        if (checkListenerLimit(request, streaming, mount, config)) {
            return true;
        }
        if (source->isConnected()) {
            startListener(request, streaming, source, listenerWish(request));
            return true;
        }
        if (startFileSource()) {
            return true;
        }
        return tryFallback(request, streaming);
    }

    if (!config->relayUrl.empty() && config->relayEnabled) {
        const ListenerWish wish = listenerWish(request);
        startOnDemandRelay(
            request, config->relayUrl,
            [request, &streaming, wish]() { startListener(request, streaming, nullptr, wish); },
            [request, &streaming]() { onOnDemandRelayFailed(request, streaming); });
        return true;
    }
    if (startFileSource()) {
        return true;
    }
    return tryFallback(request, streaming);
}
