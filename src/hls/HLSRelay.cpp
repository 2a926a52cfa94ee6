// Mounts that pass an origin server's HLS through the proxy cache. Runs on the request's strand.
#include "hls/HLSRelay.h"

#include <deque>

#include <fmt/format.h>
#include <boost/algorithm/string/predicate.hpp>

#include "client/RequestFields.h"
#include "foundation/MountConfig.h"
#include "foundation/PathUtil.h"
#include "foundation/RandomGenerator.h"
#include "foundation/ServerConfig.h"
#include "foundation/URI.h"
#include "frontend/HTTPResponder.h"
#include "frontend/Playlists.h"
#include "frontend/RequestContext.h"
#include "frontend/StaticFiles.h"
#include "hls/HLSSegmentFiles.h"
#include "hls/ProxyCache.h"
#include "logger/Logger.h"
#include "streaming/HTTPRelaySession.h"
#include "streaming/StreamingServices.h"

namespace {

using Request = std::shared_ptr<RequestContext>;

// A segment fetched for its first player: the upstream head and then the body pieces go out
// as they arrive, one write at a time, in order; the pieces wait in the queue meanwhile.
// The upstream's Content-Length goes out with the head, so the body's end is marked and the
// connection may serve further requests. A download that fails after the head has gone out
// closes the connection: the player must not take a partial body for the whole.
class StreamedSegment : public std::enable_shared_from_this<StreamedSegment> {
  public:
    explicit StreamedSegment(Request request) : request_(std::move(request)) {}

    void onHeaders(const HeaderMap& upstreamHeaders) {
        headStarted_ = true;
        writing_ = true;
        request_->sendUpstreamResponse(upstreamHeaders, 200, "OK", [self = shared_from_this()]() {
            self->writing_ = false;
            self->pump();
        });
    }

    void onData(const SharedConstBuffer& piece) {
        // A player that has gone holds nothing: the download goes on for the cache alone.
        if (finished_ || request_->isClosed()) {
            pieces_.clear();
            return;
        }
        pieces_.push_back(piece);
        pump();
    }

    // The whole body has been handed over (onServe with an empty path).
    void onComplete() {
        complete_ = true;
        pump();
    }

    void onFailed() {
        pieces_.clear();
        if (request_->isClosed() || finished_) {
            return;
        }
        finished_ = true;
        if (headStarted_) {
            request_->close();
        } else {
            request_->sendNotFound();
        }
    }

  private:
    void pump() {
        if (writing_ || finished_ || request_->isClosed()) {
            return;
        }
        if (!pieces_.empty()) {
            SharedConstBuffer piece = std::move(pieces_.front());
            pieces_.pop_front();
            writing_ = true;
            request_->sendBodyPiece(std::move(piece), [self = shared_from_this()]() {
                self->writing_ = false;
                self->pump();
            });
            return;
        }
        if (complete_) {
            finished_ = true;
            request_->finishResponse();
        }
    }

    Request request_;
    std::deque<SharedConstBuffer> pieces_;
    bool headStarted_ = false;
    bool writing_ = false;
    bool complete_ = false;
    bool finished_ = false;
};

struct CachedFetch {
    Request request;
    std::string url;
    std::string cacheDirectory;
    bool stream = false;
    std::function<void(std::string&)> transform;
};

void serveCachedFile(const Request& request, const std::string& relativePath,
                     const std::string& cacheDirectory, std::string_view cacheStatus) {
    if (request->isClosed()) {
        return;
    }
    serveStaticFile(request, relativePath, cacheDirectory, {std::string(cacheStatus)});
}

void fetchViaProxyCache(ProxyCache& cache, CachedFetch fetch) {
    const Request& request = fetch.request;
    ProxyFetch proxied;
    proxied.url = std::move(fetch.url);
    proxied.requestHeaders = copyUpstreamRequestHeaders(request->headers());
    proxied.clientContext = request->clientContext();
    ProxyCacheCallbacks& callbacks = proxied.callbacks;
    const std::string& directory = fetch.cacheDirectory;
    callbacks.onHit = [request, directory](const std::string& path) {
        serveCachedFile(request, path, directory, kCacheStatusHit);
    };
    callbacks.onTransform = std::move(fetch.transform);
    if (fetch.stream) {
        auto streamed = std::make_shared<StreamedSegment>(request);
        callbacks.onHeaders = [streamed](const HeaderMap& headers) {
            streamed->onHeaders(headers);
        };
        callbacks.onData = [streamed](const SharedConstBuffer& piece) { streamed->onData(piece); };
        callbacks.onServe = [streamed](const std::string&) { streamed->onComplete(); };
        callbacks.onNotFound = [streamed]() { streamed->onFailed(); };
    } else {
        callbacks.onServe = [request, directory](const std::string& path) {
            serveCachedFile(request, path, directory, kCacheStatusMiss);
        };
        callbacks.onNotFound = [request]() {
            if (!request->isClosed()) {
                request->sendNotFound();
            }
        };
    }
    cache.fetch(request->strand(), std::move(proxied));
}

// The URL the mount's relay pulls its stream from; empty when the mount's source is no relay
// (an encoder may feed a mount configured as a relay): such a mount has no origin to ask.
std::string relayUpstreamURL(const std::shared_ptr<HTTPSourceSession>& source) {
    auto relay = std::dynamic_pointer_cast<HTTPRelaySession>(source);
    return relay ? relay->url() : std::string();
}

}  // namespace

std::string relayPlaylistURL(const std::string& relayUrl, uint64_t lsid) {
    const URI uri(relayUrl);
    if (!uri.valid() || uri.host().empty()) {
        return {};
    }
    std::string url = uri.scheme() + "://";
    if (const std::string userInfo = uri.userInfo(); !userInfo.empty()) {
        url += userInfo + "@";
    }
    url += authorityHost(uri.host());
    if (const std::string port = uri.port(); !port.empty()) {
        url += ":" + port;
    }
    std::string path = uri.path();
    if (path.ends_with('/')) {
        path.pop_back();
    }
    url += fmt::format("{}/hls.m3u8?lsid={}", path, lsid);
    if (const std::string query = uri.query(); !query.empty()) {
        url += "&" + query;
    }
    return url;
}

std::string relaySegmentURL(const std::string& relayUrl, std::string_view segmentName) {
    const URI uri(relayUrl);
    if (!uri.valid() || uri.host().empty()) {
        return {};
    }
    const std::string scheme = uri.scheme();
    std::string port = uri.port();
    if (port.empty()) {
        port = scheme == "https" ? "443" : (scheme == "http" ? "80" : "");
    }
    return fmt::format("{}://{}:{}/hls{}/{}", scheme, authorityHost(uri.host()), port, uri.path(),
                       segmentName);
}

std::optional<RelaySegmentPath> parseRelaySegmentPath(std::string_view path) {
    if (!path.starts_with("/hls/")) {
        return std::nullopt;
    }
    const size_t slash = path.rfind('/');
    RelaySegmentPath parts{std::string(path.substr(4, slash - 4)),
                           std::string(path.substr(slash + 1))};
    if (slash <= 4 || !isValidMountName(parts.mount)) {
        return std::nullopt;
    }
    return parts;
}

void rewriteRelayPlaylist(std::string& text, const RelayPlaylistAddress& address) {
    const std::string prefix =
        fmt::format("{}://{}:{}", address.tls ? "https" : "http", address.host, address.port);
    std::string out;
    out.reserve(text.size() + 256);
    size_t start = 0;
    while (true) {
        const size_t end = text.find_first_of("\r\n", start);
        const std::string_view line =
            std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
        if (boost::algorithm::istarts_with(line, "http")) {
            const URI uri{std::string(line)};
            if (uri.valid()) {
                std::string path = uri.path();
                if (size_t at = path.find("/hls.m3u8"); at != std::string::npos) {
                    path.erase(at, 9);
                }
                // The path is rebuilt, not edited: whatever directory the origin names, the
                // player is sent to this mount's.
                if (const size_t slash = path.rfind('/'); path.starts_with("/hls/") && slash > 4) {
                    path = "/hls" + address.mount + path.substr(slash);
                }
                out += prefix + path;
            }
        } else {
            out += line;
        }
        if (end == std::string::npos) {
            break;
        }
        out += '\n';
        start = end + 1;
    }
    text = std::move(out);
}

bool isHLSRelayMount(const MountConfig& config) {
    return config.hlsRelay;
}

std::shared_ptr<HLSRelay> HLSRelay::create(StreamingServices& streaming) {
    const ServerConfig& config = streaming.config();
    bool anyRelay = false;
    for (const auto& [name, mount] : config.mounts) {
        anyRelay = anyRelay || isHLSRelayMount(*mount);
    }
    std::shared_ptr<ProxyCache> cache;
    if (anyRelay) {
        cache = ProxyCache::open(ProxyCacheSettings{config.proxyCachePath});
    }
    return std::make_shared<HLSRelay>(streaming, std::move(cache));
}

HLSRelay::HLSRelay(StreamingServices& streaming, std::shared_ptr<ProxyCache> cache)
    : streaming_(streaming), cache_(std::move(cache)) {
    for (const auto& [name, mount] : streaming.config().mounts) {
        if (isHLSRelayMount(*mount)) {
            originLsids_.emplace(name, RandomGenerator::instance().next());
        }
    }
}

uint64_t HLSRelay::originLsid(const std::string& mount) const {
    auto it = originLsids_.find(mount);
    return it == originLsids_.end() ? 0 : it->second;
}

bool HLSRelay::servePlaylist(const Request& request, const std::string& mount,
                             const std::shared_ptr<HTTPSourceSession>& source,
                             const MountConfig& config) const {
    if (!isHLSRelayMount(config)) {
        return false;
    }
    const std::string url = relayPlaylistURL(relayUpstreamURL(source), originLsid(mount));
    if (!cache_ || url.empty()) {
        request->sendNotFound();
        return true;
    }
    RelayPlaylistAddress address{mount, linkHost(*request), request->localPort(), request->isTLS()};
    CachedFetch fetch{request, url, cache_->settings().directory, false,
                      [address](std::string& text) { rewriteRelayPlaylist(text, address); }};
    fetchViaProxyCache(*cache_, std::move(fetch));
    return true;
}

bool HLSRelay::serveSegment(const Request& request) const {
    if (!cache_ || !ProxyCache::isProxiedPath(request->path())) {
        return false;
    }
    auto parts = parseRelaySegmentPath(request->path());
    if (!parts) {
        LOG(LogLevel::Info, "Bad HLS segment url path?");
        return false;
    }
    auto config = streaming_.config().getMountConfig(parts->mount);
    if (!config || !isHLSRelayMount(*config)) {
        return false;
    }
    auto source = streaming_.sources().find(parts->mount);
    if (!source) {
        return false;
    }
    request->detectKeepAlive();
    // Only names this server's segmenters give reach the origin: anything else would let a
    // player make this server fetch any path of the origin.
    const std::string url = relaySegmentURL(relayUpstreamURL(source), parts->name);
    if (!isHLSSegmentName(parts->name) || url.empty()) {
        request->sendNotFound();
        return true;
    }
    // A HEAD request gets the head of the cached file, never a streamed body.
    CachedFetch fetch{request, url, cache_->settings().directory, !request->isHeadRequest(), {}};
    fetchViaProxyCache(*cache_, std::move(fetch));
    return true;
}
