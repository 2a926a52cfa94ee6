/*
 * Text helpers for HTTP replies: lookup tables that map file extensions to MIME types and content
 * types to extensions, a Content-Type stripper, HTTP date formatting with a per-thread cache of
 * the current second, and a splitter that treats runs of separators as one. The lookups return
 * references into function-local statics, so a result stays valid for the life of the process.
 */
#include "frontend/HTTPUtil.h"

#include <algorithm>
#include <ctime>
#include <map>

namespace {

// Built once, on the first call; since C++11, function-local static initialisation is thread-safe.
const std::map<std::string, std::string>& mimeTypesByExtension() {
    static const std::map<std::string, std::string> table{
        {".txt", "text/plain"},    {".html", "text/html"},      {".css", "text/css"},
        {".xml", "text/xml"},      {".gif", "image/gif"},       {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},   {".png", "image/png"},       {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"}, {".m3u8", "audio/mpegurl"},  {".m3u", "audio/mpegurl"},
        {".ts", "video/MP2T"},     {".pls", "audio/x-scpls"},   {".mp3", "audio/mpeg"},
        {".aac", "audio/aac"},     {".ogg", "application/ogg"}, {".opus", "audio/opus"},
        {".mp4", "video/mp4"},
    };
    return table;
}

const std::map<std::string, std::string>& extensionsByContentType() {
    static const std::map<std::string, std::string> table{
        {"audio/aac", "aac"},
        {"audio/mpeg", "mp3"},
        {"video/MP2T", "ts"},
        {"audio/mpegurl", "m3u8"},
    };
    return table;
}

}  // namespace

const std::string& lookupMIMEType(const std::string& extension) {
    static const std::string fallback = "application/octet-stream";
    const auto& table = mimeTypesByExtension();
    auto it = table.find(extension);
    return it == table.end() ? fallback : it->second;
}

const std::string& extensionForContentType(const std::string& contentType) {
    static const std::string fallback = "unknown";
    const auto& table = extensionsByContentType();
    auto it = table.find(contentType);
    return it == table.end() ? fallback : it->second;
}

// Returns the first non-empty part without "charset", untrimmed: "text/html; charset=utf-8" gives
// "text/html", while "charset=utf-8; audio/mpeg" gives " audio/mpeg" with its leading space.
std::string stripContentTypeParameters(const std::string& contentType) {
    size_t start = 0;
    while (start <= contentType.size()) {
        size_t end = contentType.find(';', start);
        if (end == std::string::npos) {
            end = contentType.size();
        }
        if (end > start) {
            std::string_view part(contentType.data() + start, end - start);
            if (part.find("charset") == std::string_view::npos) {
                return std::string(part);
            }
        }
        // When end equals the size, start moves past it and the loop ends.
        start = end + 1;
    }
    // Every part was empty or held a charset, e.g. "charset=x", so the input comes back unchanged.
    return contentType;
}

std::string formatHTTPDate(long long secondsSinceEpoch) {
    std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm utc{};
    // gmtime_r writes into utc rather than a shared buffer, so concurrent callers do not clash.
    gmtime_r(&t, &utc);
    char buffer[96];
    // Two-digit day: the HTTP date form (IMF-fixdate) has no space-padded day.
    size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(buffer, n);
}

std::string formatHTTPDate() {
    // The text changes once a second; every reply head needs it, so keep the last one per
    // thread.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cachedText;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cachedText = formatHTTPDate(static_cast<long long>(now));
        cachedSecond = now;
    }
    // Returns a copy, so a later second's update does not change the text the caller holds.
    return cachedText;
}

// Parts are views into text, which must outlive them. "a,,b" gives "a","b"; ",a" gives "","a";
// "a," gives "a","" because the tail after the last separator is kept even when empty; "" gives
// one empty part.
std::vector<std::string_view> splitCompress(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
        while (start < text.size() && text[start] == sep) {
            ++start;
        }
    }
    return parts;
}
