/*
 * Keeps the process's ad cache. getAd answers a URL that isFetchableAdURL rejects with a posted
 * empty answer. For any other URL it finds the URL's AdFile under the mutex, or revives an evicted
 * one still held, or makes a new one, and asks it to fetch only after the lock is released.
 * entries_ and lru_ change together as one least-recently-used table, and evicted_ keeps weak
 * references to evicted files a download still holds. The constructor empties the cache directory
 * before any request.
 */
#include "ads/AdManager.h"

#include <filesystem>
#include <iterator>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/post.hpp>

#include "client/LogSafeURL.h"
#include "foundation/ServerConfig.h"
#include "foundation/URI.h"
#include "logger/Logger.h"

bool isFetchableAdURL(const std::string& url) {
    URI uri(url);
    // A port out of range is refused here as well: the download would fail at every slot.
    if (!uri.valid() || uri.host().empty() || !uri.hasUsablePort()) {
        return false;
    }
    // Compared lower-cased, so "HTTPS" passes as well as "https".
    const std::string scheme = boost::algorithm::to_lower_copy(uri.scheme());
    return scheme == "http" || scheme == "https";
}

std::string playableAdPath(const CachedAd& ad, AudioFormat format, const std::string& url) {
    // An empty path (a failed download) is returned as it is; only a path whose file fails
    // holds(format) is logged and turned into the same empty path.
    if (ad.path.empty() || ad.holds(format)) {
        return ad.path;
    }
    LOG(LogLevel::Error, "Ad refused, its file is not audio of the mount's format: {}",
        urlForLog(url));
    return std::string();
}

AdManager::AdManager(AdCacheSettings settings)
    : settings_(std::make_shared<const AdCacheSettings>(std::move(settings))) {
    cleanCacheDirectory();
}

AdManager& AdManager::instance(const ServerConfig& config) {
    // A function-local static: made, and its directory cleaned, on the first call only, from that
    // call's config; the language makes the construction thread-safe.
    static AdManager manager(AdCacheSettings{.directory = config.adCachePath});
    return manager;
}

void AdManager::cleanCacheDirectory() const {
    const std::filesystem::path directory(settings_->directory);
    std::error_code ec;
    const auto status = std::filesystem::status(directory, ec);
    if (ec || !std::filesystem::is_directory(status)) {
        LOG(LogLevel::Error, "Failed to clean adcache - does not exist or is not a directory.");
        return;
    }
    // Iterating and removing throw filesystem_error; one failure ends the sweep, so files after it
    // stay in place.
    try {
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            // A link is not a file of ours, whatever it is called.
            if (!std::filesystem::is_regular_file(entry.symlink_status()) ||
                !isAdCacheFileName(entry.path().filename().string())) {
                continue;
            }
            LOG(LogLevel::Info, "Removing old cached ad: {}", entry.path().string());
            std::filesystem::remove(entry.path());
        }
    } catch (const std::filesystem::filesystem_error& e) {
        LOG(LogLevel::Error, "Failed to clean adcache: {}", e.what());
    }
}

void AdManager::getAd(const strand_t& strand, ssl_context_ptr clientContext, const std::string& url,
                      path_callback_t callback) {
    if (!isFetchableAdURL(url)) {
        LOG(LogLevel::Error, "Ad download refused, only http and https URLs are fetched: {}",
            urlForLog(url));
        // Posted, not called, so the callback never runs inside getAd, even for a refused URL.
        boost::asio::post(strand, [callback = std::move(callback)] { callback(CachedAd{}); });
        return;
    }
    // Declared first, released last: the entry evicted to make room deletes its file (when
    // no download holds it), which is done after the mutex.
    std::shared_ptr<AdFile> evicted;
    std::shared_ptr<AdFile> file;
    {
        std::lock_guard lock(mutex_);
        file = lookup(url);
        if (!file) {
            // lock() gives null once every download has let the old file go; either way the record
            // leaves evicted_.
            if (auto held = evicted_.find(url); held != evicted_.end()) {
                file = held->second.lock();
                evicted_.erase(held);
            }
            if (!file) {
                file = std::make_shared<AdFile>(url, settings_);
            }
            evicted = insert(url, file);
        }
    }
    file->fetch(strand, std::move(clientContext), std::move(callback));
}

std::shared_ptr<AdFile> AdManager::lookup(const std::string& url) {
    auto found = entries_.find(url);
    if (found == entries_.end()) {
        return nullptr;
    }
    // splice relinks the node without copying it, so every Entry::position stays valid.
    lru_.splice(lru_.begin(), lru_, found->second.position);
    return found->second.file;
}

std::shared_ptr<AdFile> AdManager::insert(const std::string& url, std::shared_ptr<AdFile> file) {
    std::shared_ptr<AdFile> evicted;
    // With capacity 3 and three entries, a fourth URL evicts the back one first, so the table
    // stays at 3.
    if (entries_.size() >= settings_->capacity) {
        evicted = evictOldest();
    }
    lru_.push_front(url);
    entries_[url] = Entry{std::move(file), lru_.begin()};
    return evicted;
}

std::shared_ptr<AdFile> AdManager::evictOldest() {
    if (lru_.empty()) {
        return nullptr;
    }
    auto oldest = entries_.find(lru_.back());
    std::shared_ptr<AdFile> evicted = std::move(oldest->second.file);
    entries_.erase(oldest);
    // The table's reference was moved out, so a count above 1 means another holder, such as a
    // running download, still has the file.
    if (evicted.use_count() > 1) {
        // A download still holds it: asked for again, it comes back.
        evicted_[lru_.back()] = evicted;
    }
    // Popped only now: lru_.back() was the key of both lookups above.
    lru_.pop_back();
    forgetReleasedEvictions();
    return evicted;
}

void AdManager::forgetReleasedEvictions() {
    auto it = evicted_.lower_bound(sweepFrom_);
    // At most two visits per call; reaching the end wraps to the first key, and erase hands back
    // the next entry.
    for (int visited = 0; visited < 2 && !evicted_.empty(); ++visited) {
        if (it == evicted_.end()) {
            it = evicted_.begin();
        }
        it = it->second.expired() ? evicted_.erase(it) : std::next(it);
    }
    // An empty key makes the next call start at the first entry, since lower_bound("") is begin.
    sweepFrom_ = it == evicted_.end() ? std::string() : it->first;
}
