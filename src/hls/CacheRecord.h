#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "foundation/HeaderMap.h"

enum class CacheRecordState : int32_t {
    // Taken out of the cache (its download failed, or it was purged or erased). A fetch that
    // still holds it looks the key up again.
    Retired = 0,
    Downloading = 1,
    Ready = 3,
};

// A request waiting for a download: answered once, on its own executor (its connection's
// strand), with serve (the file's path relative to the cache directory) or fail.
struct CacheWaiter {
    boost::asio::any_io_executor executor;
    std::function<void(const std::string& relativePath)> serve;
    std::function<void()> fail;
};

// What a ready record describes: its file and how long it is fresh.
struct CachedObject {
    std::string path;  // the final file; empty until a first download has completed
    std::string contentType;
    uint64_t contentLength = 0;
    int64_t expiry = 0;  // steady-clock nanoseconds after which the object is stale
};

// One cached URL of the proxy cache. The state decides who may do what, and every change of
// it is a compare-and-set under the record's mutex: of the requests that find a record stale,
// exactly one is told to download and the others queue behind it; a record becomes ready only
// once its file is in place under its final name; a record leaves the cache (retired) with
// its waiters failed, in the same step.
//
// Waiters are taken out of the queue under the mutex and answered after it is released, each
// posted to its own executor, so a callback may use this record (or the cache) freely. No
// callback runs from the destructor: a record can only end with waiters when its download was
// dropped at shutdown, when their executors may be gone.
class CacheRecord {
  public:
    // What beginFetch decided for one request.
    enum class Claim {
        Hit,       // fresh: serve the file (path filled in)
        Queued,    // a download is under way; the waiter will be answered
        Download,  // stale: the caller downloads it again (the state is now Downloading)
        Retired,   // no longer in the cache: look the key up again
    };

    CacheRecord(CachedObject object, CacheRecordState state);
    CacheRecord(const CacheRecord&) = delete;
    CacheRecord& operator=(const CacheRecord&) = delete;

    // For a request arriving at steady time now (ns).
    Claim beginFetch(int64_t now, CacheWaiter waiter, std::string& path);

    // The download has put the object's file in place: the record serves it from now on; the
    // waiters are answered with relativePath.
    void markReady(CachedObject object, const std::string& relativePath);
    // Takes the record out of service and fails its waiters.
    void retire();
    // Retires a ready record whose expiry is before now; true when it did. Downloading records
    // are kept: their download ends the stale state.
    bool retireIfExpired(int64_t now);

    CacheRecordState state() const;
    CachedObject object() const;

  private:
    static void answer(std::deque<CacheWaiter> waiters, const std::string* relativePath);

    mutable std::mutex mutex_;
    CacheRecordState state_;
    CachedObject object_;
    std::deque<CacheWaiter> waiters_;
};

// Freshness given to an object whose upstream names none.
inline constexpr std::chrono::seconds kDefaultCacheLifetime{6};

// The lifetime an upstream response asks for in its "cache-control" field: the value split at
// ",", each part at "=" (runs of either count as one); a part of exactly two pieces whose first
// is exactly "max-age" (so " max-age" after a comma and space is not one) gives the seconds,
// the last such part winning. An invalid number is logged and skipped. Without one:
// kDefaultCacheLifetime.
std::chrono::seconds cacheLifetime(const HeaderMap& upstreamHeaders);

// The expiry (steady nanoseconds) of an object received at now with these headers.
int64_t cacheExpiry(const HeaderMap& upstreamHeaders, int64_t now);
