#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "ads/AdFile.h"
#include "foundation/AsioTypes.h"

class ServerConfig;

// Whether the ad cache fetches url: an http or https URL (the scheme in any case) naming a
// host, with no port or one from 1 to 65535. Any other scheme (file, ftp, ...) would make the
// server read or reach what the ad list's author names, so it is never fetched.
bool isFetchableAdURL(const std::string& url);

// The path of ad when its file holds whole frames of format, else (logged with url, which
// named the file) the empty path of an ad that could not be fetched.
std::string playableAdPath(const CachedAd& ad, AudioFormat format, const std::string& url);

// The process-wide ad cache: turns an ad URL into the path of a local copy (AdFile), one
// download per URL however many callers ask at once. It holds at most `capacity` URLs and
// evicts the least recently used; an evicted entry's file is deleted once no download holds
// the entry any more.
//
// The cache directory belongs to the cache: what an earlier run left there (cached copies,
// unfinished downloads) is removed when the manager is made, so the cache starts empty after
// every restart; files of other names are left alone.
//
// Threads: getAd may be called from any thread. The mutex guards the table and the use order
// only; it is released before the entry is asked, so no callback runs under it.
class AdManager {
  public:
    using path_callback_t = AdFile::path_callback_t;

    // Removes the leftovers of an earlier run from settings.directory (blocking disk calls:
    // once, when the cache is made).
    explicit AdManager(AdCacheSettings settings);
    AdManager(const AdManager&) = delete;
    AdManager& operator=(const AdManager&) = delete;

    // The cache over the configured ad cache directory, made at its first use (the process
    // has one configuration, so later calls get the same cache whatever they pass).
    static AdManager& instance(const ServerConfig& config);

    // Answers callback on strand (never from inside this call, exactly once) with the local
    // copy of url, or with an empty path when there is none: the download failed, or url is
    // not an http or https URL (those are never fetched). The copy is readable while the
    // callback runs; a caller that reads it later opens it first. clientContext verifies the
    // peers of https downloads.
    void getAd(const strand_t& strand, ssl_context_ptr clientContext, const std::string& url,
               path_callback_t callback);

  private:
    struct Entry {
        std::shared_ptr<AdFile> file;
        std::list<std::string>::iterator position;  // in lru_
    };

    // With the mutex held. insert and evictOldest hand back the entry they evicted (or
    // null): it is let go after the mutex, since the last reference deletes its file.
    std::shared_ptr<AdFile> lookup(const std::string& url);
    [[nodiscard]] std::shared_ptr<AdFile> insert(const std::string& url,
                                                 std::shared_ptr<AdFile> file);
    [[nodiscard]] std::shared_ptr<AdFile> evictOldest();
    // Forgets up to two evicted entries that no download holds any more, going round the
    // table from where the last call stopped: a constant cost per eviction, and the table
    // keeps at most about twice the entries still held.
    void forgetReleasedEvictions();

    void cleanCacheDirectory() const;

    const std::shared_ptr<const AdCacheSettings> settings_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::list<std::string> lru_;  // front: most recently used
    // Evicted entries that a running download still holds. Asked for again, such an entry
    // comes back instead of a second one for the same URL, whose cached file would carry the
    // same name and be deleted with the first.
    std::map<std::string, std::weak_ptr<AdFile>> evicted_;
    std::string sweepFrom_;  // key of evicted_ where forgetReleasedEvictions goes on
};
