#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "client/HTTPClient.h"
#include "foundation/AsioTypes.h"
#include "foundation/HeaderMap.h"
#include "foundation/SharedConstBuffer.h"
#include "hls/CacheRecord.h"

struct ProxyCacheSettings {
    // icecast.paths.proxycache. The cache's own: files named as the cache names them are
    // created, replaced and deleted there; other files are left alone.
    std::string directory;
    // Largest object cached. HLS segments are well under a megabyte (a ten-second segment of
    // 320 kbit/s audio is 400 kB, of a video transport stream a few MB); a larger announced
    // length is refused before anything is written, so an origin cannot fill the disk with
    // one answer (nor the memory with one playlist, which is rewritten in memory).
    uint64_t maxObjectBytes = 32 * 1024 * 1024;
    // Most objects cached at once. An edge relaying a hundred mounts holds a few thousand
    // (segments live for their max-age plus up to a purge interval); past the limit a new URL
    // is not cached (not found) until a purge has made room, so the map and the directory
    // stay bounded whatever the URLs asked for.
    std::size_t maxEntries = 10000;
};

// What a fetch reports; each may be empty. All run on the strand the fetch was called with.
struct ProxyCacheCallbacks {
    // A download's upstream 200 head has been accepted for caching (names in lower case).
    std::function<void(const HeaderMap& upstreamHeaders)> onHeaders;
    // This request's download is complete and its file in place: the file's path relative
    // to the cache directory, or "" when the body went out through onData.
    std::function<void(const std::string& relativePath)> onServe;
    // Nothing to serve: the object could not be fetched or cached. After onHeaders and onData
    // a body may already be partly out.
    std::function<void()> onNotFound;
    // A piece of the body as it arrives (this request's download only). Set it to stream the
    // body to the requester while it is cached. The bytes are shared and never change: hold
    // the buffer until a socket write of them completes.
    std::function<void(const SharedConstBuffer& piece)> onData;
    // The object is cached (fresh, or finished by another request's download): the file's path
    // relative to the cache directory.
    std::function<void(const std::string& relativePath)> onHit;
    // Rewrites a downloaded text object (a playlist) before it becomes the cached file.
    std::function<void(std::string& text)> onTransform;
};

struct ProxyFetch {
    std::string url;
    // Added to the upstream request (copyUpstreamRequestHeaders); may be null.
    std::shared_ptr<const HeaderMap> requestHeaders;
    // The client TLS context; never null.
    ssl_context_ptr clientContext;
    ProxyCacheCallbacks callbacks;
};

// Process-wide cache of upstream GET responses stored as files: the first request for a URL
// downloads it with the streaming client into a temporary file, which becomes the object's
// file once every byte the upstream announced is on disk; later requests are served from the
// file until the upstream's max-age (6 seconds without one) has passed; requests arriving
// while a download runs wait for it. Files survive a restart: open() rebuilds the records
// from the directory.
//
// Threads: fetch may be called from any number of threads at once. A download runs on the
// strand of the request that started it (client, file writes, its callbacks); a waiting
// request is answered on its own strand. The map lock (shared for lookups, exclusive for
// insertion, erasure, purge, rebuild) and a record's mutex are never held together except
// by the purge, which takes each record's mutex under the map lock (never the other way
// round); no callback runs under either.
//
// Lifetime: shared; running downloads hold it. Destroy it before the io_contexts of its
// callers' strands.
class ProxyCache : public std::enable_shared_from_this<ProxyCache> {
  public:
    // A fetch purges the expired objects when the last purge is older than this.
    static constexpr std::chrono::seconds purgeInterval{60};

    // The cache over settings.directory, its records rebuilt from the files there (a blocking
    // directory scan: call it at start-up, not on a worker thread).
    static std::shared_ptr<ProxyCache> open(ProxyCacheSettings settings);

    ProxyCache(const ProxyCache&) = delete;
    ProxyCache& operator=(const ProxyCache&) = delete;

    // Gets request.url through the cache; every outcome arrives through the callbacks, posted
    // to strand, never from inside this call: onHit (fresh, or after the download of another
    // request), or onNotFound; or, when this request downloads: onHeaders, onData for each
    // piece, then onServe or onNotFound.
    void fetch(const strand_t& strand, ProxyFetch request);

    // MD5 of url followed by method, in upper-case hexadecimal. The method is always "GET".
    static std::string cacheKey(const std::string& url, const std::string& method);
    // Whether a request path lies under "/hls/" (case-sensitive).
    static bool isProxiedPath(std::string_view path);

    bool contains(const std::string& url) const;
    // The record's file path, "" when there is none.
    std::string cachedFilePath(const std::string& url) const;
    // Takes the record out of the cache (its waiters fail); the file stays.
    void erase(const std::string& key);
    // Deletes the file and record of every ready object that is past its expiry; downloading
    // objects are kept.
    void purgeExpired();
    // Adds a record for each file of the cache's names in the directory: playlists ("m3u8")
    // already stale, so that they are fetched again, anything else fresh for the default
    // lifetime. Leftover temporary files (a download cut short) and a second file of one key
    // are deleted; other files are left alone.
    void rebuild();

    const ProxyCacheSettings& settings() const { return settings_; }
    std::size_t size() const;

  private:
    friend class ProxyCacheDownload;

    explicit ProxyCache(ProxyCacheSettings settings);

    std::shared_ptr<CacheRecord> find(const std::string& key) const;
    // Whether key still maps to this record.
    bool holds(const std::string& key, const std::shared_ptr<CacheRecord>& record) const;
    // Removes key when it still maps to this record.
    void eraseRecord(const std::string& key, const std::shared_ptr<CacheRecord>& record);
    // Runs purgeExpired on the file pool when the last purge is older than interval; of
    // concurrent callers only one does.
    void schedulePurge(const strand_t& strand, int64_t now, std::chrono::seconds interval);
    void startDownload(const strand_t& strand, const std::string& key,
                       std::shared_ptr<CacheRecord> record, ProxyFetch request);

    const ProxyCacheSettings settings_;
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::shared_ptr<CacheRecord>> records_;
    std::atomic<int64_t> lastPurge_{0};
};

// The fields of a player's request that may go to the origin with a proxied fetch:
// User-Agent, Accept, Accept-Language and X-Forwarded-For (names compared without regard to
// case). Anything else (cookies, credentials, range, hop-by-hop fields) was meant for this
// server, not for an origin the player never addressed.
std::shared_ptr<const HeaderMap> copyUpstreamRequestHeaders(const HeaderMap& requestHeaders);
