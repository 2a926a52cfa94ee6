#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "ads/MidrollAd.h"
#include "ads/MidrollAdList.h"
#include "foundation/AsioTypes.h"

class AdManager;

// Most files of one list fetched (downloaded or found in the cache, then read) at a time.
inline constexpr std::size_t kMaxAdFetchesPerList = 4;

// Turns the entries of one ad list into MidrollAds: each distinct URL's file through the ad
// cache (refused, like a file that could not be fetched, when it is not whole frames of the
// sink's format), read into memory once, then one MidrollAd per entry naming it, all sharing that
// one read-only copy, handed to the sink. URLs are fetched in the order of their first slot, at
// most kMaxAdFetchesPerList at a time; the others wait for one of them to end. A failed
// download or read drops the entries of that URL only.
//
// Threads: everything runs on the strand it is given (the ad cache answers there). Lives as
// long as a fetch in progress holds it.
class AdInserter : public std::enable_shared_from_this<AdInserter> {
  public:
    // Called with the file's bytes, or with null when the file could not be read.
    using audio_callback_t = std::function<void(std::shared_ptr<const std::string>)>;

    // breakStart: the start of the break the entries fill, carried by their MidrollAds.
    AdInserter(strand_t strand, ssl_context_ptr clientContext, std::shared_ptr<MidrollAdSink> sink,
               std::vector<MidrollAdEntry> entries, int64_t breakStart);

    // Starts the first fetches (on the strand; any thread may call it).
    void start(AdManager& cache);

    // Reads the file at path whole; completion runs on the strand, with the bytes or with
    // null. An empty path (a failed download) or a missing file logs
    // "Failed to read {}, aborting ad insertion". A file that another list has in memory
    // already is not read again: its copy is shared.
    void readAdFile(const std::string& path, audio_callback_t completion);

  private:
    // The entries naming one URL.
    struct Fetch {
        std::string url;
        std::vector<std::size_t> entries;
    };

    void fetchMore();
    void fetchAd(std::size_t index);  // of fetches_
    void queueMidrollAds(const Fetch& fetch, const std::shared_ptr<const std::string>& audio);

    strand_t strand_;
    ssl_context_ptr clientContext_;
    std::shared_ptr<MidrollAdSink> sink_;
    const std::vector<MidrollAdEntry> entries_;
    const int64_t breakStart_;
    std::vector<Fetch> fetches_;  // in the order of their first slot
    AdManager* cache_ = nullptr;  // the process's cache, which outlives every list
    std::size_t next_ = 0;        // in fetches_
    std::size_t inFlight_ = 0;
};
