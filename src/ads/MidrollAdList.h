#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "ads/MidrollAd.h"

class ServerConfig;

// One element of an ad list, checked, before its file is fetched.
struct MidrollAdEntry {
    std::string url;
    int32_t durationMsec = 0;
    int32_t offsetMsec = 0;
    std::string title;
};

// The ads of one break, or the reason the list was refused.
struct MidrollAdList {
    std::vector<MidrollAdEntry> ads;
    std::optional<std::string> error;
    int32_t totalDurationMsec() const;
};

// Reads an ad list document ({"ads": [{"url", "duration_msec", "title"?}, ...]}). The whole
// list is checked before anything starts: one bad element refuses the list, so a break never
// starts with a part of it. "null" or an object without "ads" is an empty list.
MidrollAdList readMidrollAdList(const std::string& body, const std::string& defaultTitle);

struct MidrollAdRequest {
    std::string body;
    std::string mount;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    std::shared_ptr<boost::asio::ssl::context> clientContext;
    std::shared_ptr<MidrollAdSink> sink;
    const ServerConfig* config = nullptr;  // outlives every session
};

// Parses the list and starts one ad inserter per ad (each fetches its file through the ad
// cache, reads it into memory and hands the MidrollAd to the sink), then starts the break.
// A refused list logs "{}: Midroll response parse error. {}" and starts nothing.
void parseMidrollAds(MidrollAdRequest request);
