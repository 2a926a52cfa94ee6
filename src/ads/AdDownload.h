#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "client/BeastHTTPFactory.h"

// The transfer of one ad file, in the shape of a streaming GET: onHeaders once the head of a
// 200 answer is in (responseHeaders() then holds its fields, names in lower case), onData
// for the body in pieces, onClose at every end other than stop(), including an answer with
// another status. Nothing is called from inside start().
//
// It runs on the one-shot request client, which reads the whole reply within its deadline
// before handing it over; head and body therefore arrive together at the end of the
// transfer, and the body is held in memory up to the body limit. The one-shot client sends
// the URL's path only (its query is not sent) and follows no redirect.
class AdDownload : public std::enable_shared_from_this<AdDownload> {
  public:
    using strand_t = BeastHTTPFactory::strand_t;
    using header_map_t = BeastHTTPFactory::header_map_t;
    using callback_t = std::function<void()>;
    // The bytes are valid only during the call.
    using data_callback_t = std::function<void(const uint8_t* data, std::size_t length)>;

    // Body pieces handed to onData at most this long.
    static constexpr std::size_t pieceSize = 131072;

    AdDownload(const strand_t& strand, std::shared_ptr<boost::asio::ssl::context> clientContext);
    AdDownload(const AdDownload&) = delete;
    AdDownload& operator=(const AdDownload&) = delete;

    // Set before start(): the whole-transfer deadline and the largest body accepted (a reply
    // announcing or sending more ends in onClose).
    void setTimeout(std::chrono::steady_clock::duration timeout) { timeout_ = timeout; }
    void setBodyLimit(std::uint64_t limit) { bodyLimit_ = limit; }

    // Runs on the strand given at construction, as every callback does.
    void start(const std::string& url, callback_t onHeaders, callback_t onClose,
               data_callback_t onData);
    // No callback reaches the owner afterwards.
    void stop();
    void clearCallbacks();

    int status() const { return status_; }
    const header_map_t& responseHeaders() const { return responseHeaders_; }

  private:
    void onResponse(const std::string& headerBlock, const std::string& body);
    void close();

    strand_t strand_;
    std::shared_ptr<boost::asio::ssl::context> clientContext_;
    std::chrono::steady_clock::duration timeout_ = BeastHTTPClient::defaultTimeout;
    std::optional<std::uint64_t> bodyLimit_;
    callback_t onHeaders_;
    callback_t onClose_;
    data_callback_t onData_;
    int status_ = 0;
    header_map_t responseHeaders_;
};
