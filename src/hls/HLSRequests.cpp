// HLS playlist requests and the admission of HLS players. Runs on the request's strand.
#include <charconv>
#include <functional>

#include "foundation/MountConfig.h"
#include "foundation/PathUtil.h"
#include "foundation/RandomGenerator.h"
#include "foundation/ServerConfig.h"
#include "frontend/HTTPResponder.h"
#include "frontend/Playlists.h"
#include "frontend/RequestContext.h"
#include "frontend/RequestHandlerTable.h"
#include "hls/HLSHandlers.h"
#include "hls/HLSListenerSession.h"
#include "hls/HLSMountOutput.h"
#include "hls/HLSPlayerAdmissions.h"
#include "hls/HLSPlaylist.h"
#include "hls/HLSRelay.h"
#include "streaming/HTTPRelaySession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/ListenerAdmission.h"
#include "streaming/StreamingServices.h"

namespace {

using Request = std::shared_ptr<RequestContext>;

constexpr int kMasterPlaylistMaxAge = 6;

// One playlist request: the mount is derived once from the path, and every step (the limit,
// the webhook, the playlist, the listener's mount check) uses that same value.
struct PlaylistRequest {
    Request request;
    StreamingServices* streaming = nullptr;
    const HLSRelay* relay = nullptr;
    HLSPlayerAdmissions* admissions = nullptr;
    std::string mount;
    std::shared_ptr<const MountConfig> config;
    std::shared_ptr<HTTPSourceSession> source;
    HLSPlaylistAddress address;
};

void replyPlaylist(const Request& request, const std::string& body, int maxAge) {
    request->writeHead({.status = 200,
                        .reason = "OK",
                        .contentTypeLine = ContentTypeLine::HLSPlaylist,
                        .cacheSeconds = maxAge},
                       body);
    request->send([request]() { request->finishResponse(); });
}

void replyMediaPlaylist(const PlaylistRequest& playlist) {
    if (playlist.relay->servePlaylist(playlist.request, playlist.mount, playlist.source,
                                      *playlist.config)) {
        return;
    }
    auto segmenter = hlsSegmenter(*playlist.source);
    if (!segmenter) {
        playlist.request->sendNotFound();
        return;
    }
    std::string body;
    body.reserve(512);
    const int target = segmenter->mediaPlaylist(body, playlist.address);
    replyPlaylist(playlist.request, body, target / 2);
}

int targetDuration(const HTTPSourceSession& source) {
    auto segmenter = hlsSegmenter(source);
    return segmenter ? segmenter->targetDuration() : kDefaultHLSTargetDuration;
}

void serveHLSPlaylist(PlaylistRequest playlist);

// A request of a registered player: its keep-alive, then the media playlist.
void replyKnownPlayer(const PlaylistRequest& playlist,
                      const std::shared_ptr<HTTPListenerSession>& listener) {
    auto player = std::dynamic_pointer_cast<HLSListenerSession>(listener);
    if (!player) {
        playlist.request->sendBadRequest();
        return;
    }
    player->keepAlive(hlsKeepAlive(false, targetDuration(*playlist.source)));
    auto playerSource = player->source();
    if (!playerSource || playerSource->mount() != playlist.mount) {
        playlist.request->sendBadRequest();
        return;
    }
    replyMediaPlaylist(playlist);
}

void onHLSListenerAuthorized(const PlaylistRequest& playlist, uint64_t lsid,
                             const std::shared_ptr<HLSPlayerAdmissions::Admission>& admission) {
    const Request& request = playlist.request;
    if (request->isClosed()) {
        return;
    }
    HLSListenerSetup setup;
    setup.request = {.server = &request->server(),
                     .requestLine = request->requestLine(),
                     .path = request->path(),
                     .headers = request->headers()};
    setup.source = playlist.source;
    setup.queryString = request->queryString();
    setup.lsid = lsid;
    boost::system::error_code ec;
    setup.remote = request->remoteEndpoint(ec);
    if (ec) {
        setup.remote = {boost::asio::ip::address_v4::any(), 0};
    }
    setup.local = request->localEndpoint(ec);
    if (ec) {
        setup.local = {boost::asio::ip::address_v4::any(), 0};
    }
    setup.keepAlive = hlsKeepAlive(true, targetDuration(*playlist.source));
    auto session = std::make_shared<HLSListenerSession>(std::move(setup));
    ListenerRegistry& registry = playlist.streaming->listeners();
    bool full = false;
    bool registered = false;
    {
        // Checked again in one step with the registration: players admitted at once on other
        // workers, or whose webhooks answered meanwhile, may have taken the last places.
        auto entry = playlist.streaming->lockListenerEntry();
        full = listenerLimitReached(*playlist.streaming, playlist.mount);
        registered = !full && registry.addListener(session);
    }
    if (full) {
        admission->end();
        request->sendMaxListeners();
        return;
    }
    if (!registered) {
        // Another listener holds the id: this entry never starts, and the request is
        // answered as one of whoever holds it.
        admission->end();
        auto holder = registry.findListener(lsid);
        if (!holder) {
            request->sendBadRequest();
            return;
        }
        replyKnownPlayer(playlist, holder);
        return;
    }
    session->start();
    // The requests that waited for this admission find the player registered now.
    admission->end();
    replyMediaPlaylist(playlist);
}

void authorizeHLSListener(const PlaylistRequest& playlist, uint64_t lsid,
                          std::shared_ptr<HLSPlayerAdmissions::Admission> admission) {
    const Request& request = playlist.request;
    auto config = playlist.streaming->config().getMountConfig(playlist.mount);
    if (!config) {
        request->sendNotFound();
        return;
    }
    if (checkListenerLimit(request, *playlist.streaming, playlist.mount)) {
        return;
    }
    if (config->listenerAddUrl.empty()) {
        onHLSListenerAuthorized(playlist, lsid, admission);
        return;
    }
    // The webhook names the player by its lsid.
    request->setListenerId(lsid);
    const uint32_t count = playlist.streaming->listeners().listenerCount(playlist.mount);
    request->authenticateListener(
        {playlist.mount, "hls", count},
        {[playlist, lsid, admission]() { onHLSListenerAuthorized(playlist, lsid, admission); },
         [request, admission]() {
             admission->end();
             request->onListenerAuthFailed();
         }});
}

void serveHLSPlaylist(PlaylistRequest playlist) {
    const Request& request = playlist.request;
    request->parseQueryString();
    auto lsidParam = request->query().find("lsid");
    if (lsidParam == request->query().end()) {
        const uint64_t lsid = RandomGenerator::instance().next();
        request->setListenerId(lsid);
        HLSMasterPlaylist master;
        master.address = playlist.address;
        master.mount = playlist.mount;
        master.audioFormat = playlist.source->audioFormat();
        master.bitrate = playlist.source->bitrate();
        master.lsid = std::to_string(lsid);
        master.extraQuery = request->queryString();
        std::string body;
        body.reserve(512);
        appendMasterPlaylist(body, master);
        replyPlaylist(request, body, kMasterPlaylistMaxAge);
        return;
    }
    auto lsid = parseLsid(lsidParam->second);
    if (!lsid) {
        request->sendBadRequest();
        return;
    }
    // No media playlist to give: no player is counted. A mount relayed as HLS has no
    // segmenter of its own; its origin gives the playlist.
    if (!hlsSegmenter(*playlist.source) && !isHLSRelayMount(*playlist.config)) {
        request->sendNotFound();
        return;
    }
    ListenerRegistry& registry = playlist.streaming->listeners();
    std::shared_ptr<HTTPListenerSession> listener;
    // A request that comes while another one of the lsid admits the player waits for it, on
    // its own strand, and then goes on as a request of the registered player.
    auto resume = onRequestStrand(request, [playlist]() {
        if (!playlist.request->isClosed()) {
            serveHLSPlaylist(playlist);
        }
    });
    HLSPlayerAdmissions::Turn turn = playlist.admissions->enter(
        *lsid,
        [&]() {
            listener = registry.findListener(*lsid);
            return listener != nullptr;
        },
        std::move(resume));
    switch (turn.kind) {
        case HLSPlayerAdmissions::TurnKind::Wait:
            return;
        case HLSPlayerAdmissions::TurnKind::Admit:
            authorizeHLSListener(playlist, *lsid, std::move(turn.admission));
            return;
        case HLSPlayerAdmissions::TurnKind::Known:
            replyKnownPlayer(playlist, listener);
            return;
    }
}

// The playlist of a request that waited for the mount's on-demand relay, once its stream is
// usable.
std::function<void()> servePlaylistOnceReady(PlaylistRequest playlist) {
    return [playlist = std::move(playlist)]() mutable {
        playlist.source = playlist.streaming->sources().find(playlist.mount);
        if (playlist.request->isClosed()) {
            return;
        }
        if (!playlist.source) {
            playlist.request->sendNotFound();
            return;
        }
        serveHLSPlaylist(std::move(playlist));
    };
}

// A relay that does not come is answered like a mount without a source.
std::function<void()> notFoundWithoutRelay(const Request& request) {
    return [request]() {
        if (request->holdsSocket() && !request->isClosed()) {
            request->sendNotFound();
        }
    };
}

}  // namespace

std::optional<std::string> hlsMountFromPath(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    const size_t end = path.find("/hls.m3u8", 1);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string mount(path.substr(0, end));
    if (!isValidMountName(mount)) {
        return std::nullopt;
    }
    return mount;
}

std::optional<uint64_t> parseLsid(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9' ||
        (text.front() == '0' && text.size() > 1)) {
        return std::nullopt;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool handleHLSPlaylistRequest(const Request& request, StreamingServices& streaming,
                              const HLSRelay& relay, HLSPlayerAdmissions& admissions) {
    request->detectKeepAlive();
    auto mount = hlsMountFromPath(request->path());
    auto config = mount ? streaming.config().getMountConfig(*mount) : nullptr;
    if (!config) {
        request->sendNotFound();
        return true;
    }
    PlaylistRequest playlist;
    playlist.request = request;
    playlist.streaming = &streaming;
    playlist.relay = &relay;
    playlist.admissions = &admissions;
    playlist.mount = *mount;
    playlist.config = config;
    playlist.address = {linkHost(*request), request->localPort(), request->isTLS()};
    playlist.source = streaming.sources().find(*mount);
    if (!playlist.source && !config->relayUrl.empty() && config->relayEnabled) {
        // The mount's relay starts on demand (or another request, on any worker, started it
        // a moment ago); the playlist follows once its stream is usable.
        playlist.source = sourceOrOnDemandRelay(
            {.request = request, .streaming = &streaming, .mount = *mount, .config = config});
    }
    if (!playlist.source) {
        request->sendNotFound();
        return true;
    }
    // A relay that is still connecting: the request waits for its stream like the one that
    // started it. The relay may run on another server's strand.
    auto& source = *playlist.source;
    if (source.waitUntilStarted(onRequestStrand(request, servePlaylistOnceReady(playlist)),
                                onRequestStrand(request, notFoundWithoutRelay(request)))) {
        return true;
    }
    // Started, taken over or failed since it was looked up: served as a waiting request
    // would be, with the source the mount has now.
    servePlaylistOnceReady(std::move(playlist))();
    return true;
}

void registerHLSHandlers(RequestHandlerTable& table, StreamingServices& streaming) {
    streaming.setHLSStarter(startSourceHLS);
    // The table holds the relay (and with it the proxy cache) for as long as requests run.
    std::shared_ptr<const HLSRelay> relay = HLSRelay::create(streaming);
    std::shared_ptr<HLSPlayerAdmissions> admissions = HLSPlayerAdmissions::create();
    table.add(PlainRoute::HLSPlaylist, [&streaming, relay, admissions](const Request& request) {
        return handleHLSPlaylistRequest(request, streaming, *relay, *admissions);
    });
    table.add(PlainRoute::HLSSegment,
              [relay](const Request& request) { return relay->serveSegment(request); });
}
