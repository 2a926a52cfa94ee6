#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "foundation/CustomHeadersConfig.h"
#include "foundation/HeaderFields.h"

// Whole Content-Type header lines (with CR LF) passed to HTTPResponder::writeHead.
namespace ContentTypeLine {
inline constexpr std::string_view None = "";
inline constexpr std::string_view HTML = "Content-Type: text/html; charset=UTF-8\r\n";
inline constexpr std::string_view XML = "Content-Type: text/xml; charset=UTF-8\r\n";
inline constexpr std::string_view JSON = "Content-Type: application/json; charset=UTF-8\r\n";
inline constexpr std::string_view M3U = "Content-Type: audio/x-mpegurl; charset=UTF-8\r\n";
inline constexpr std::string_view PLS = "Content-Type: audio/x-scpls; charset=UTF-8\r\n";
inline constexpr std::string_view HLSPlaylist = "Content-Type: audio/mpegurl; charset=UTF-8\r\n";
inline constexpr std::string_view XSPF = "Content-Type: application/xspf+xml; charset=UTF-8\r\n";
inline constexpr std::string_view EventStream =
    "Content-Type: text/event-stream; charset=UTF-8\r\n";
}  // namespace ContentTypeLine

inline constexpr std::string_view kCacheStatusHit = "Cache-Status: hit";
inline constexpr std::string_view kCacheStatusMiss = "Cache-Status: miss";

// Everything a response head depends on besides the caller's arguments.
struct ResponseHeadContext {
    const CustomHeaderPolicy* policy = nullptr;
    std::string_view origin;  // the request's "origin", or "*"
    bool keepAlive = false;
    bool headRequest = false;  // a HEAD reply carries the head only (Content-Length stays)
};

// Replaces `out` with the response head (and body, unless headersOnly or a HEAD request).
void buildResponseHead(std::string& out, int status, std::string_view reason, std::string_view body,
                       std::string_view contentTypeLine, int cacheSeconds, bool headersOnly,
                       const std::vector<std::string>& extraHeaders,
                       const ResponseHeadContext& context);

// The Access-Control lines of a head.
std::string buildCorsHeaders(const CustomHeaderPolicy& policy, std::string_view origin,
                             bool audioReply);

// Builds every response head of its owner and writes it on the owner's connection.
// The owner provides:
//   HTTPStreamingServer* responderServer(); const std::string& responderPath() const;
//   tls_socket_t& responderSocket(); strand_t& responderStrand(); bool isHeadRequest() const;
//   void onResponderWriteError(const boost::system::error_code&);
//   shared_from_this().
template <typename Owner>
class HTTPResponder {
  public:
    // Stores the status and replaces the response text; nothing is sent.
    void writeHead(int status, std::string_view reason, std::string_view body,
                   std::string_view contentTypeLine, int cacheSeconds, bool headersOnly,
                   const std::vector<std::string>& extraHeaders = {});

    // Writes the response text completely on the owner's connection (through its strand),
    // then calls the completion. On a write error the owner's onResponderWriteError runs
    // instead. The text must not change until the write completes.
    void send(std::function<void()> completion);
    // Takes `text` as the response text and sends it.
    void send(std::string text, std::function<void()> completion);

    CustomHeaderPolicy getCustomHeaders(const std::string& origin);

    bool keepAlive = false;
    std::string responseText;
    HeaderMap requestHeaders;
    int status = 0;

  private:
    Owner& owner() { return static_cast<Owner&>(*this); }
};

// Member definitions need the complete owner types; they live in HTTPResponderImpl.h, included
// by the two owners' source files.
