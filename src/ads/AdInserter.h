#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "ads/MidrollAd.h"
#include "ads/MidrollAdList.h"

class AdManager;

// Turns one entry of an ad list into a MidrollAd: the file through the ad cache, read whole
// into memory on the caller's strand, then handed to the sink. Lives as long as a step of
// that chain holds it; a failed download or read drops this one ad.
class AdInserter : public std::enable_shared_from_this<AdInserter> {
  public:
    using strand_t = boost::asio::strand<boost::asio::io_context::executor_type>;
    using audio_callback_t = std::function<void(std::shared_ptr<const std::string>)>;

    AdInserter(strand_t strand, std::shared_ptr<boost::asio::ssl::context> clientContext,
               std::shared_ptr<MidrollAdSink> sink);

    void fetchAd(AdManager& cache, MidrollAdEntry entry);
    // Reads the file at path whole; completion runs on the strand only when it was read to
    // its end. An empty path (a failed download) or a missing file logs
    // "Failed to read {}, aborting ad insertion".
    void readAdFile(const std::string& path, audio_callback_t completion);
    void queueMidrollAd(const MidrollAdEntry& entry, std::shared_ptr<const std::string> audio);

  private:
    strand_t strand_;
    std::shared_ptr<boost::asio::ssl::context> clientContext_;
    std::shared_ptr<MidrollAdSink> sink_;
};
