/*
 * Maps MD5 keys to shared CacheRecords under a shared_mutex, and turns each fetch into one of
 * three things: a hit, a wait on a download already running, or a new ProxyCacheDownload. fetch
 * checks the URL, may schedule a purge, and looks the key up under the shared lock. On a miss it
 * takes the exclusive lock, looks again, and inserts a Downloading record. For an existing record,
 * CacheRecord::beginFetch decides what the request gets. Expired records are purged on the file
 * pool, and the atomic lastPurge_ limits how often that happens. Downloads call back through holds
 * and eraseRecord, which compare record pointers, so a newer record under the same key is left
 * alone.
 */
#include "hls/ProxyCache.h"

#include <array>
#include <filesystem>
#include <mutex>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>

#include "client/LogSafeURL.h"
#include "foundation/AsyncFile.h"
#include "foundation/Clock.h"
#include "foundation/Md5.h"
#include "foundation/URI.h"
#include "frontend/HTTPUtil.h"
#include "frontend/OpenFileCache.h"
#include "hls/ProxyCacheDownload.h"
#include "hls/ProxyCacheFiles.h"
#include "logger/Logger.h"

namespace {

// A fetch that finds its record just retired looks again; a record is retired for good, so
// the second look finds a new record or none. A third covers a second retirement in between.
constexpr int kLookupAttempts = 3;
// When the cache is full, expired objects are purged this soon after the last purge.
constexpr std::chrono::seconds kFullPurgeInterval{1};

// Timestamps from steadyNowNanos are int64 nanoseconds, so intervals are converted to the same
// unit before they are compared.
int64_t nanos(std::chrono::seconds seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(seconds).count();
}

}  // namespace

std::shared_ptr<ProxyCache> ProxyCache::open(ProxyCacheSettings settings) {
    // The constructor is private, so the cache is created with new. It must be owned by a
    // shared_ptr before fetch calls shared_from_this. rebuild runs before the cache is handed out,
    // so the first fetch already sees the files on disk.
    std::shared_ptr<ProxyCache> cache(new ProxyCache(std::move(settings)));
    cache->rebuild();
    return cache;
}

ProxyCache::ProxyCache(ProxyCacheSettings settings) : settings_(std::move(settings)) {}

void ProxyCache::fetch(const strand_t& strand, ProxyFetch request) {
    const ProxyCacheCallbacks& callbacks = request.callbacks;
    // The lambda captures by reference, which is safe only within this call. It is used only on
    // paths where request has not been moved into a download.
    auto notFound = [&strand, &callbacks] {
        if (callbacks.onNotFound) {
            boost::asio::post(strand, callbacks.onNotFound);
        }
    };
    // The streaming client would drop a URL it cannot parse without a word to its owner, and
    // the record would stay downloading for ever.
    if (const URI uri(request.url); !uri.valid() || uri.host().empty()) {
        LOG(LogLevel::Error, "Proxy cache cannot fetch {}: not a URL", urlForLog(request.url));
        notFound();
        return;
    }
    const int64_t now = steadyNowNanos();
    // Any valid fetch can start the periodic purge, even one that is then served from a hit.
    schedulePurge(strand, now, purgeInterval);
    const std::string key = cacheKey(request.url, "GET");
    for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
        // The first lookup takes only the shared lock. Only a miss pays for the exclusive lock,
        // and the key is searched again under it.
        std::shared_ptr<CacheRecord> record = find(key);
        if (!record) {
            std::unique_lock lock(mutex_);
            auto it = records_.find(key);
            if (it != records_.end()) {
                record = it->second;  // another request inserted it meanwhile
            } else if (records_.size() >= settings_.maxEntries) {
                const std::size_t count = records_.size();
                // The lock is released before logging and scheduling, so neither runs while the
                // map is locked exclusively.
                lock.unlock();
                LOG(LogLevel::Error, "Proxy cache is full ({} objects); not caching {}", count,
                    urlForLog(request.url));
                schedulePurge(strand, now, kFullPurgeInterval);
                notFound();
                return;
            } else {
                // The request that inserts the record is the one that downloads it.
                record = std::make_shared<CacheRecord>(
                    CachedObject{{}, {}, 0, now + nanos(kDefaultCacheLifetime)},
                    CacheRecordState::Downloading);
                records_.emplace(key, record);
                lock.unlock();
                // The record is in the map before the download starts, so concurrent fetches of
                // the same key find it Downloading and queue behind it.
                startDownload(strand, key, std::move(record), std::move(request));
                return;
            }
        }
        std::string path;
        // The waiter takes its own copies of the callbacks, because request may be moved into a
        // download further down.
        CacheWaiter waiter{strand, callbacks.onHit, callbacks.onNotFound};
        switch (record->beginFetch(now, std::move(waiter), path)) {
            case CacheRecord::Claim::Hit:
                if (callbacks.onHit) {
                    boost::asio::post(strand,
                                      [onHit = callbacks.onHit,
                                       relative = stripCacheDirectory(path, settings_.directory)] {
                                          onHit(relative);
                                      });
                }
                return;
            case CacheRecord::Claim::Queued:
                return;
            // beginFetch handed this request the download of an existing record. Its current
            // object becomes the previous file that the download replaces.
            case CacheRecord::Claim::Download:
                startDownload(strand, key, std::move(record), std::move(request));
                return;
            // The record was retired between the lookup and the claim, so the loop looks the key
            // up again.
            case CacheRecord::Claim::Retired:
                break;
        }
    }
    // Reached only when every attempt found a retired record.
    notFound();
}

void ProxyCache::startDownload(const strand_t& strand, const std::string& key,
                               std::shared_ptr<CacheRecord> record, ProxyFetch request) {
    // The download holds shared_from_this, so the cache outlives it. It keeps the strand by
    // address, so the caller's strand must outlive the download.
    auto download = std::make_shared<ProxyCacheDownload>(
        ProxyCacheDownloadSetup{.cache = shared_from_this(),
                                .key = key,
                                .record = std::move(record),
                                .strand = &strand,
                                .request = std::move(request)});
    // Its client starts on the strand it runs on, never from inside fetch.
    boost::asio::post(strand, [download] { download->start(); });
}

std::string ProxyCache::cacheKey(const std::string& url, const std::string& method) {
    // The URL and method are joined with no separator before hashing.
    return md5Hex(url + method);
}

bool ProxyCache::isProxiedPath(std::string_view path) {
    // substr of a path shorter than 5 characters is shorter than "/hls/", so such a path compares
    // unequal. For example, "/hls" gives false.
    return path.substr(0, 5) == "/hls/";
}

bool ProxyCache::contains(const std::string& url) const {
    return find(cacheKey(url, "GET")) != nullptr;
}

std::string ProxyCache::cachedFilePath(const std::string& url) const {
    auto record = find(cacheKey(url, "GET"));
    // A record that is still downloading has an empty placeholder path, so this also returns "".
    return record ? record->object().path : std::string();
}

void ProxyCache::erase(const std::string& key) {
    std::shared_ptr<CacheRecord> record;
    {
        std::unique_lock lock(mutex_);
        auto it = records_.find(key);
        if (it == records_.end()) {
            return;
        }
        // The record is retired only after the map lock is released, so the two locks are not held
        // together here.
        record = std::move(it->second);
        records_.erase(it);
    }
    record->retire();
}

void ProxyCache::purgeExpired() {
    const int64_t now = steadyNowNanos();
    bool removed = false;
    {
        std::unique_lock lock(mutex_);
        for (auto it = records_.begin(); it != records_.end();) {
            // retireIfExpired takes each record's mutex while the map lock is held. This is the
            // one place where that lock order is allowed.
            if (!it->second->retireIfExpired(now)) {
                ++it;
                continue;
            }
            // Under the lock: no download of the same key can have begun to use the name.
            std::error_code ec;
            // A failed removal is ignored, and the record is erased either way.
            removed = std::filesystem::remove(it->second->object().path, ec) || removed;
            it = records_.erase(it);
        }
    }
    if (removed) {
        // Workers that served these objects let go of them.
        OpenFileCache::noteFilesRemoved();
    }
    // schedulePurge has already advanced this timestamp, and it is set again here so that direct
    // calls also count as a purge.
    lastPurge_ = now;
}

void ProxyCache::rebuild() {
    namespace fs = std::filesystem;
    const int64_t now = steadyNowNanos();
    std::unique_lock lock(mutex_);
    LOG(LogLevel::Info, "Rebuilding HLS cache");
    std::error_code ec;
    // The scan stops at the first directory error, and the records read so far are kept.
    for (fs::directory_iterator it(settings_.directory, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code entryError;
        // symlink_status does not follow links, so only regular files are considered and links are
        // skipped.
        if (it->symlink_status(entryError).type() != fs::file_type::regular) {
            continue;
        }
        const auto name = parseCacheFileName(it->path().filename().string());
        if (!name) {
            continue;
        }
        // Which of two files of the same key survives depends on the order of the directory
        // listing. Files beyond maxEntries are deleted too.
        if (name->temporary || records_.count(name->key) != 0 ||
            records_.size() >= settings_.maxEntries) {
            fs::remove(it->path(), entryError);
            continue;
        }
        const uint64_t length = it->file_size(entryError);
        if (entryError) {
            continue;
        }
        CachedObject object;
        object.contentType = lookupMIMEType("." + name->extension);
        object.path = cacheFilePath(settings_.directory, name->key, object.contentType);
        object.contentLength = length;
        // A playlist gets an expiry of now, so the first fetch after a restart downloads it again.
        object.expiry = name->extension == "m3u8" ? now : now + nanos(kDefaultCacheLifetime);
        records_.emplace(name->key,
                         std::make_shared<CacheRecord>(std::move(object), CacheRecordState::Ready));
    }
}

std::size_t ProxyCache::size() const {
    std::shared_lock lock(mutex_);
    return records_.size();
}

std::shared_ptr<CacheRecord> ProxyCache::find(const std::string& key) const {
    std::shared_lock lock(mutex_);
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : it->second;
}

// Compares pointer identity, so a new record under the same key does not count as this one.
bool ProxyCache::holds(const std::string& key, const std::shared_ptr<CacheRecord>& record) const {
    return find(key) == record;
}

void ProxyCache::eraseRecord(const std::string& key, const std::shared_ptr<CacheRecord>& record) {
    std::unique_lock lock(mutex_);
    auto it = records_.find(key);
    if (it != records_.end() && it->second == record) {
        records_.erase(it);
    }
}

void ProxyCache::schedulePurge(const strand_t& strand, int64_t now, std::chrono::seconds interval) {
    int64_t last = lastPurge_.load();
    // The compare-exchange succeeds for only one of the callers that read the same last value. For
    // example, 30 s after a purge with the 60 s interval, the call returns early.
    if (last + nanos(interval) >= now || !lastPurge_.compare_exchange_strong(last, now)) {
        return;
    }
    // Deleting files is disk work: it runs on the file pool, not on the caller's thread.
    vemo::async_file_task(strand, [self = shared_from_this()] { self->purgeExpired(); }, {});
}

std::shared_ptr<const HeaderMap> copyUpstreamRequestHeaders(const HeaderMap& requestHeaders) {
    static constexpr std::array<std::string_view, 4> kForwarded = {
        "user-agent", "accept", "accept-language", "x-forwarded-for"};
    auto out = std::make_shared<HeaderMap>();
    for (const auto& [name, value] : requestHeaders) {
        // Each forwarded name is compared with every incoming field, and the player's original
        // spelling of the name is kept.
        for (const auto forwarded : kForwarded) {
            if (boost::iequals(name, forwarded)) {
                out->emplace(name, value);
            }
        }
    }
    return out;
}
