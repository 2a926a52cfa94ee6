#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "foundation/AsioTypes.h"
#include "foundation/AsyncFile.h"
#include "hls/CacheRecord.h"
#include "hls/ProxyCache.h"

// What one download of the proxy cache is made with.
struct ProxyCacheDownloadSetup {
    std::shared_ptr<ProxyCache> cache{};
    // The record's key in the cache's map, which it leaves when the download fails.
    std::string key{};
    // Claimed for this download: its waiters hear of the outcome.
    std::shared_ptr<CacheRecord> record{};
    // The strand of the request that started it; the download keeps a copy and runs there.
    const strand_t* strand = nullptr;
    ProxyFetch request{};
};

// One download of the proxy cache, run on the strand of the request that started it: the
// streaming client's callbacks, the writes of the temporary file and every step after them.
//
// The body goes to the temporary file with positioned writes that do not wait for each other;
// when the transfer has ended and the last write has completed, the file is closed and its
// length compared with the announced one; only then is it rewritten (a playlist, in place)
// and renamed to its final name, and only then does the record become ready. Whatever fails,
// the record is retired with its waiters failed, the download's files are deleted, the
// record leaves the map, and the requester is told once (onNotFound).
//
// Lifetime: the client holds it as its owner while the transfer runs, pending file operations
// afterwards; it holds the client weakly, so the two make no cycle.
class ProxyCacheDownload : public std::enable_shared_from_this<ProxyCacheDownload> {
  public:
    explicit ProxyCacheDownload(ProxyCacheDownloadSetup setup);
    ProxyCacheDownload(const ProxyCacheDownload&) = delete;
    ProxyCacheDownload& operator=(const ProxyCacheDownload&) = delete;

    // On the strand.
    void start();

  private:
    void onUpstreamHeaders();
    void writeBodyChunk(const uint8_t* data, std::size_t length);
    void onUpstreamComplete();
    void onChunkWritten();
    // Once the transfer is over and no write is outstanding: check, then rewrite or install.
    void settle();
    void openAndTransform();
    void writeTransformed(std::string text);
    // Renames the temporary file to the final name, on the file pool.
    void install();
    void onInstalled(const std::string& renameError);
    // Ends the download without a cached object.
    void fail();
    void endTransfer();

    const std::shared_ptr<ProxyCache> cache_;
    const std::string key_;
    const std::shared_ptr<CacheRecord> record_;
    strand_t strand_;
    ProxyFetch request_;
    std::weak_ptr<HTTPClient> client_;
    std::string tempPath_;
    std::string finalPath_;
    // The previous file of a stale record, replaced (or deleted) by this download.
    std::string previousPath_;
    CachedObject object_;  // the new object, from the upstream head
    std::shared_ptr<vemo::async_stream_file> file_;
    uint64_t received_ = 0;  // body bytes handed to the writes
    uint32_t pendingWrites_ = 0;
    bool transferOver_ = false;
    bool finished_ = false;
};
