#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "audio/AudioFormat.h"
#include "client/HTTPClient.h"
#include "foundation/AsioTypes.h"

// Largest ad file the cache downloads, in bytes.
inline constexpr uint64_t kMaxAdFileBytes = 10485760;

// What the ad cache is told when it is made.
struct AdCacheSettings {
    // Holds the cached files and the downloads in progress. The cache removes only files
    // whose names it could have made itself.
    std::string directory;
    // Most URLs kept; the least recently used goes first.
    uint64_t capacity = 500;
    // A cached file older than this is checked again (its entity tag) at its next use.
    std::chrono::steady_clock::duration revalidateAfter = std::chrono::seconds(7200);
    // Time allowed for a download's answer head, then between two pieces of its body; past
    // it the download ends (and fails).
    std::chrono::steady_clock::duration downloadTimeout = HTTPClient::defaultTimeout;
    // Time allowed for a whole download, counted from its request whatever trickles in: an
    // origin that drips bytes never holds a download (and its waiting callers) longer.
    std::chrono::steady_clock::duration downloadDeadline = std::chrono::seconds(60);
};

// What a caller of the cache is answered: the path of the local copy (empty when there is
// none) and the audio formats whose whole frames the copy holds (holdsWholeFrames), found once
// when the download ended.
struct CachedAd {
    std::string path;
    uint32_t formats = 0;  // bit 1 << AudioFormat

    bool holds(AudioFormat format) const {
        return (formats & (1u << static_cast<uint32_t>(format))) != 0;
    }
};

enum class AdFileState : int32_t {
    Empty = 0,         // no usable file; the next fetch downloads
    Downloading = 1,   // a body is being downloaded; callers wait for it
    Revalidating = 2,  // a request checks the cached file's entity tag; callers get the file
    Ready = 3,         // the cached file is there
};

// Name of the cached copy of url whose entity tag is tag: the MD5 digest, in upper-case hex,
// of the URL followed directly by the tag, then ".vemocache". Cache directories written by
// other installations use the same names. The tag comes from the origin, so it never reaches
// the path as text.
std::string adCacheFileName(const std::string& url, const std::string& tag);

// Whether name has the form of a file the ad cache makes: a cached copy (above) or a
// download in progress ("xxxx-xxxx-xxxx-xxxx.temp", lower-case hex digits).
bool isAdCacheFileName(const std::string& name);

// The local copy of one ad URL. The first caller's fetch downloads it into a temporary file
// of the cache directory, which becomes the cached file (adCacheFileName) once the whole
// announced body is on disk; every caller is answered with that file's path, or with an
// empty path when the download failed. Later callers get the cached file at once; when it is
// older than the revalidation age, a new request compares the entity tag (the "etag" field,
// else the content length) and downloads the file again only when the tag changed.
//
// Threads: fetch may be called from any thread. A download runs on the strand of the caller
// that started it: its client, its temporary-file writes and its decisions. Every caller is
// answered exactly once, posted to the strand it gave, never from inside fetch. The mutex
// guards the state, the cached file's path, tag and check time, and the waiting callers; no
// callback runs under it.
//
// Lifetime: held by the ad manager's table and by a running download. The cached file is
// deleted once neither this object nor an answer on its way names it any more: when the
// object goes, and when a revalidation has put a new copy in its place (a caller opens the
// file within its callback, and an open file stays readable after it is removed), so the
// directory holds one file per URL.
class AdFile : public std::enable_shared_from_this<AdFile> {
  public:
    using path_callback_t = std::function<void(const CachedAd& ad)>;

    AdFile(std::string url, std::shared_ptr<const AdCacheSettings> settings);
    ~AdFile();
    AdFile(const AdFile&) = delete;
    AdFile& operator=(const AdFile&) = delete;

    // Answers callback on strand with the local copy, or an empty path.
    void fetch(const strand_t& strand, ssl_context_ptr clientContext, path_callback_t callback);

  private:
    struct Waiter {
        strand_t strand;
        path_callback_t callback;
    };
    // One transfer and its temporary file; used on the transfer's strand only.
    struct Download;
    // A cached file: removed from disk with the last holder of this.
    struct CachedFile;
    using cached_file_ptr = std::shared_ptr<const CachedFile>;

    void startDownload(const strand_t& strand, ssl_context_ptr clientContext);
    void onDownloadHeaders(const std::shared_ptr<Download>& download);
    void onDownloadData(const std::shared_ptr<Download>& download, const uint8_t* data,
                        std::size_t length);
    void onTempFileWritten(const std::shared_ptr<Download>& download,
                           const boost::system::error_code& ec);
    void onDownloadComplete(const std::shared_ptr<Download>& download);
    void onDownloadDeadline(const std::shared_ptr<Download>& download,
                            const boost::system::error_code& ec);
    // Stops the client and drops its callbacks: nothing of this transfer arrives any more.
    static void endTransfer(Download& download);
    // The end of a transfer at the header stage: nothing was or will be written.
    void endAtHeaders(const std::shared_ptr<Download>& download, bool unchanged);
    // Once the body has ended and every write has finished: close, then rename or remove.
    void settle(const std::shared_ptr<Download>& download);
    struct Settled;
    void finishDownload(const std::shared_ptr<Download>& download, const Settled& settled);
    void openTempFile(Download& download);
    // Answers the callers taken from the queue, each on its own strand.
    static void notifyWaiters(std::deque<Waiter> waiters, const cached_file_ptr& file);
    // The answer holds file until the callback has returned.
    static void answer(const strand_t& strand, path_callback_t callback, cached_file_ptr file);

    const std::string url_;
    const std::string logURL_;  // without user info and query
    const std::shared_ptr<const AdCacheSettings> settings_;

    mutable std::mutex mutex_;
    AdFileState state_ = AdFileState::Empty;
    cached_file_ptr file_;   // the cached file; null until the first download succeeded
    std::string entityTag_;  // of the cached file
    std::chrono::steady_clock::time_point lastCheck_;
    std::deque<Waiter> waiters_;
};
