#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "ads/MidrollAd.h"
#include "foundation/AsioTypes.h"

class ServerConfig;

// Most ads one list may hold. A break is a handful of ads; a list of thousands (a webhook
// reply or a manage body may hold that many) would start as many downloads and keep as many
// files in memory, so it is refused whole.
inline constexpr std::size_t kMaxAdsPerList = 100;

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
// list is checked before anything starts: one bad element (an ad URL the ad cache would not
// fetch among them) refuses the list, so a break never starts with a part of it. "null" or an
// object without "ads" is an empty list; a list of more than kMaxAdsPerList ads is refused.
MidrollAdList readMidrollAdList(const std::string& body, const std::string& defaultTitle);

struct MidrollAdRequest {
    std::string body;
    std::string mount;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    ssl_context_ptr clientContext;
    std::shared_ptr<MidrollAdSink> sink;
    const ServerConfig* config = nullptr;  // outlives every session
};

// Parses the list, starts the break and then the list's ad inserter (which fetches the files
// through the ad cache, a few at a time, reads each into memory once and hands the
// MidrollAds to the sink).
// A refused list logs "{}: Midroll response parse error. {}", starts nothing and answers
// false.
bool parseMidrollAds(MidrollAdRequest request);
