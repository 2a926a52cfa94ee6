// Listener admission: what a GET or HEAD of a mount turns into (a listener session, a reply,
// a fallback mount, or a decline to the routes after it). Runs on the connection's strand.

#include <charconv>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/MountConfig.h"
#include "foundation/PathUtil.h"
#include "foundation/RandomGenerator.h"
#include "foundation/ServerConfig.h"
#include "frontend/RequestContext.h"
#include "logger/Logger.h"
#include "streaming/AudioFileSourceSession.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPRelaySession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/ListenerAdmission.h"
#include "streaming/ListenerSettings.h"
#include "streaming/StreamingHandlers.h"
#include "streaming/StreamingServices.h"

namespace {

using Request = std::shared_ptr<RequestContext>;

constexpr uint16_t kMaxFallbackHops = 10;

// How the listener wants its stream: in-band titles, a HEAD request, how far behind the live
// edge it starts (settled with the query, at admission).
struct ListenerWish {
    uint64_t icyMetadata = 0;
    bool headRequest = false;
    ReaderStartMode startMode = ReaderStartMode::Medium;
};

bool tryFallback(const Request& request, StreamingServices& streaming);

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
                    std::shared_ptr<HTTPSourceSession> source, ListenerWish wish) {
    if (!request->holdsSocket()) {
        return;
    }
    std::shared_ptr<HTTPListenerSession> session;
    bool registered = false;
    {
        // The limits were checked on arrival; they are checked again here, in one step with
        // the registration, since listeners admitted at once on other workers (or whose
        // webhooks answered meanwhile) may have taken the last places.
        auto entry = streaming.lockListenerEntry();
        if (!listenerLimitReached(streaming, request->path())) {
            ServerContext& server = request->server();
            session = std::make_shared<HTTPListenerSession>(
                request->releaseSocket(),
                ListenerSessionSetup{.request = {.server = &server,
                                                 .requestLine = request->requestLine(),
                                                 .path = request->path(),
                                                 .headers = std::move(request->headers())},
                                     .source = std::move(source),
                                     .icyMetadata = wish.icyMetadata,
                                     .headRequest = wish.headRequest,
                                     .queryString = request->queryString(),
                                     .listenerId = request->listenerId(),
                                     .startMode = wish.startMode});
            request->headers().clear();
            registered = streaming.listeners().addListener(session);
        }
    }
    if (!session) {
        request->sendMaxListeners();
        return;
    }
    if (!registered) {
        // Another listener holds the id: this one never starts, and its close leaves the
        // registered one alone.
        session->close();
        return;
    }
    session->start();
}

void startListener(const Request& request, StreamingServices& streaming,
                   std::shared_ptr<HTTPSourceSession> source, ListenerWish wish) {
    auto config = streaming.config().getMountConfig(request->path());

    if (request->query().count("range") > 0) {
        // A live stream has no byte ranges.
        request->sendReply({.status = 416, .reason = "Range Not Satisfiable"});
        return;
    }

    request->setListenerId(RandomGenerator::instance().next());
    request->parseQueryString();
    if (auto referer = request->query().find("referer"); referer != request->query().end()) {
        request->headers()["referer"] = referer->second;
    }
    wish.startMode = listener_settings::startModeForLatency(request->query());

    if (!config || config->listenerAddUrl.empty() || wish.headRequest) {
        createListener(request, streaming, std::move(source), wish);
        return;
    }
    const std::string mount = request->path();
    request->authenticateListener({mount, "http", streaming.listeners().listenerCount(mount)},
                                  {[request, &streaming, source, wish]() {
                                       createListener(request, streaming, source, wish);
                                   },
                                   [request]() { request->onListenerAuthFailed(); }});
}

bool stillWaiting(const Request& request) {
    return request->holdsSocket() && !request->isClosed();
}

// A relay that did not come: the fallback mount, else 503.
void onOnDemandRelayFailed(const Request& request, StreamingServices& streaming) {
    if (stillWaiting(request) && !tryFallback(request, streaming)) {
        request->sendServiceUnavailable();
    }
}

void onFileSourceFailed(const Request& request) {
    if (stillWaiting(request)) {
        request->sendServiceUnavailable();
    }
}

bool joinSource(const Request& request, StreamingServices& streaming,
                const std::shared_ptr<HTTPSourceSession>& source, ListenerWish wish);

// A request that waited for its mount's source to come goes on with the source the mount has
// now (the one it waited for, or one that took the mount over meanwhile), checked as any
// arrival is: the listener limit holds for those who waited too.
void resumeListener(const Request& request, StreamingServices& streaming, ListenerWish wish) {
    if (!stillWaiting(request)) {
        return;
    }
    auto source = streaming.sources().find(request->path());
    if (source ? joinSource(request, streaming, source, wish) : tryFallback(request, streaming)) {
        return;
    }
    request->sendServiceUnavailable();
}

// The mount has a source: the listener limit, then the stream; a source still coming (the
// mount's on-demand relay connecting, its file loading: started by this request or by another
// on any worker) is waited for; else the fallback mount. False when none of these takes the
// request (the routes after this one may).
bool joinSource(const Request& request, StreamingServices& streaming,
                const std::shared_ptr<HTTPSourceSession>& source, ListenerWish wish) {
    const std::string& mount = request->path();
    if (checkListenerLimit(request, streaming, mount)) {
        return true;
    }
    if (source->isConnected()) {
        startListener(request, streaming, source, wish);
        return true;
    }
    // The source may run on another server's strand.
    auto onReady = onRequestStrand(
        request, [request, &streaming, wish]() { resumeListener(request, streaming, wish); });
    std::function<void()> onFailure;
    if (std::dynamic_pointer_cast<HTTPRelaySession>(source)) {
        onFailure = [request, &streaming]() { onOnDemandRelayFailed(request, streaming); };
    } else {
        onFailure = [request]() { onFileSourceFailed(request); };
    }
    if (source->waitUntilStarted(std::move(onReady),
                                 onRequestStrand(request, std::move(onFailure)))) {
        return true;
    }
    // The start was decided between the check above and the wait: the request goes on as a
    // waiting one would, with the source the mount has now (the one that has just started,
    // or one that took the mount over). Declined, it went on to the web root's files, which
    // sent a file mount's file itself as one more listener, past the mount's limit.
    auto current = streaming.sources().find(mount);
    if (current && (current != source || current->isConnected())) {
        return joinSource(request, streaming, current, wish);
    }
    // Not coming (it failed, or a persistent relay is between its attempts).
    return tryFallback(request, streaming);
}

// Whether the mount's name asks for a file type that can be looped; an MPEG-4 file cannot
// (its frames are not self-delimiting), which is worth telling the operator.
bool isLoopableFileName(const std::string& mount) {
    for (const char* suffix : {".mp3", ".aac", ".ogg", ".flac", ".opus"}) {
        if (mount.ends_with(suffix)) {
            return true;
        }
    }
    if (mount.ends_with(".mp4") || mount.ends_with(".m4a")) {
        LOG(LogLevel::Error,
            "The looping AAC audio file ({}) appears to be in the wrong format. To work "
            "properly, it must be AAC in an ADTS container (.aac), not in an MPEG4 container. "
            "Convert it without re-encoding, for example with: ffmpeg -i input.m4a -c:a copy "
            "-f adts output.aac",
            mount);
    }
    return false;
}

// The content type a looping file's name implies.
std::string contentTypeOfFile(const std::string& mount) {
    if (mount.ends_with(".mp3")) {
        return "audio/mpeg";
    }
    if (mount.ends_with(".aac")) {
        return "audio/aac";
    }
    return "application/ogg";
}

// The source header fields of a file mount, from its configuration. Without a configured
// type the file's name gives it: listeners need it to start on a whole frame.
HeaderMap fileSourceHeaders(const MountConfig& config) {
    HeaderMap headers;
    headers["content-type"] =
        config.contentType.empty() ? contentTypeOfFile(config.name) : config.contentType;
    std::string audioInfo;
    const std::pair<const char*, const std::string*> fields[] = {
        {"ice-channels", &config.channels},
        {"ice-samplerate", &config.sampleRate},
        {"ice-bitrate", &config.bitrate}};
    for (const auto& [name, value] : fields) {
        if (value->empty()) {
            continue;
        }
        headers[name] = *value;
        if (!audioInfo.empty()) {
            audioInfo.push_back(';');
        }
        audioInfo.append(name).append("=").append(*value);
    }
    if (!audioInfo.empty()) {
        headers["ice-audio-info"] = audioInfo;
    }
    return headers;
}

// A mount with a configuration of its own whose name is an audio file under the web root:
// the file plays in a loop. Its session is made by the first request that finds the mount
// free, whichever worker it came to; the mount's source (that session, or one that another
// request made or admitted first), or empty when the mount names no file to loop.
std::shared_ptr<HTTPSourceSession> startFileSource(const Request& request,
                                                   StreamingServices& streaming,
                                                   const MountConfig& config) {
    const std::string mount = request->path();
    if (config.name != mount) {
        return nullptr;
    }
    const std::filesystem::path& webRoot = streaming.config().webRoot;
    const std::filesystem::path file = canonicalUnderRoot(webRoot, mount);
    if (file.empty()) {
        return nullptr;
    }
    if (!isLoopableFileName(mount)) {
        return nullptr;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec) || ec) {
        return nullptr;
    }
    auto claim = streaming.claimMount(mount, [&]() -> std::shared_ptr<HTTPSourceSession> {
        return std::make_shared<AudioFileSourceSession>(
            SourceSessionSetup{&request->server(), &streaming, mount, request->requestLine(),
                               fileSourceHeaders(config)},
            file.string());
    });
    if (claim.made) {
        claim.source->start();
    }
    return claim.source;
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

std::function<void()> onRequestStrand(const Request& request, std::function<void()> action) {
    return [request, action = std::move(action)] { boost::asio::post(request->strand(), action); };
}

std::shared_ptr<HTTPSourceSession> sourceOrOnDemandRelay(const OnDemandRelayStart& start) {
    auto claim =
        start.streaming->claimMount(start.mount, [&start]() -> std::shared_ptr<HTTPSourceSession> {
            RelaySetup setup;
            setup.source = {&start.request->server(),
                            start.streaming,
                            start.mount,
                            start.request->requestLine(),
                            {}};
            setup.url = start.config->relayUrl;
            setup.onDemand = true;
            return std::make_shared<HTTPRelaySession>(std::move(setup));
        });
    if (claim.made) {
        claim.source->start();
    }
    return claim.source;
}

bool listenerLimitReached(StreamingServices& streaming, const std::string& mount) {
    const uint32_t count = streaming.listeners().listenerCount(mount);
    auto config = streaming.config().getMountConfig(mount);
    if (config && config->maxListeners > 0 && int64_t(count) >= config->maxListeners) {
        return true;
    }
    const int32_t maxClients = streaming.config().maxClients;
    // The global limit is compared with this mount's own listeners, not the server's total.
    return maxClients > 0 && int64_t(count) >= maxClients;
}

bool checkListenerLimit(const Request& request, StreamingServices& streaming,
                        const std::string& mount) {
    if (!listenerLimitReached(streaming, mount)) {
        return false;
    }
    request->sendMaxListeners();
    return true;
}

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
    if (!source && !config->relayUrl.empty() && config->relayEnabled) {
        source = sourceOrOnDemandRelay(
            {.request = request, .streaming = &streaming, .mount = mount, .config = config});
    } else if (!source) {
        source = startFileSource(request, streaming, *config);
    }
    if (!source) {
        return tryFallback(request, streaming);
    }
    return joinSource(request, streaming, source, listenerWish(request));
}
