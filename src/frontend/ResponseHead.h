#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whole Content-Type header lines (with CR LF) of a ResponseHead.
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

// A response head as a handler states it; the connection adds the server name, the custom and
// CORS lines, the date and the connection line. Status and reason are always given. Every
// field has a default, so that a designated initializer names only what differs.
struct ResponseHead {
    int status = 0;
    std::string_view reason{};
    std::string_view contentTypeLine = ContentTypeLine::None;
    // 0: no caching; > 0: "max-age" seconds; < 0: no Cache-Control line.
    int cacheSeconds = 0;
    // The extra headers carry the caching fields themselves (an upstream's, passed on): the
    // head then writes none of its own (cacheSeconds is not looked at), only its Date line.
    bool cacheFieldsGiven = false;
    // The body goes out on its own after the head (a stream, a file): no Content-Length line,
    // and the reply text is the head alone.
    bool headersOnly = false;
    // Whole lines without their CR LF. A Connection line among them replaces the head's own.
    std::vector<std::string> extraHeaders{};
};
