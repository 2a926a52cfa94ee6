// Files under the web root: whole or one byte range, zero-copy on plain connections.
#include "frontend/StaticFiles.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "foundation/HeaderFields.h"
#include "foundation/ServerConfig.h"
#include "frontend/HTTPResponder.h"
#include "frontend/HTTPUtil.h"
#include "frontend/OpenFileCache.h"
#include "frontend/RequestContext.h"
#include "frontend/ServerContext.h"
#include "logger/Logger.h"

namespace {

// A span longer than this is served to the end of the file instead.
constexpr uint64_t kMaxRangeSpan = 5242880;

// A byte position of a range: one or more decimal digits, nothing else (no sign, no space).
// A number too large for 64 bits is still a number, one beyond the end of any file, so it
// saturates instead of counting as no number at all.
std::optional<uint64_t> parsePosition(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        return std::numeric_limits<uint64_t>::max();
    }
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The one element of a comma-separated range set, without the white space around it; nullopt
// when the set holds no element or more than one (empty elements do not count).
std::optional<std::string_view> singleRangeSpec(std::string_view set) {
    const std::vector<std::string_view> elements = listElements(set);
    if (elements.size() != 1) {
        return std::nullopt;
    }
    return elements.front();
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos)) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

void sendFile(const std::shared_ptr<RequestContext>& request, const StaticFileLookup& found,
              std::vector<std::string> extraHeaders) {
    if (found.unopenable) {
        // There but not opened (no permission, no descriptor left): the client hears that
        // the server failed, the log says which file.
        LOG(LogLevel::Error, "Failed to open static file: {}", found.path);
        request->sendInternalError();
        return;
    }
    if (!found.open) {
        request->sendNotFound();
        return;
    }
    const OpenFile& open = *found.open;
    const uint64_t size = static_cast<uint64_t>(open.identity.size);
    ByteRange range{0, size, false};
    const HeaderMap& fields = request->headers();
    auto rangeHeader = fields.find("range");
    auto ifRange = fields.find("if-range");
    if (rangeHeader != fields.end() &&
        (ifRange == fields.end() || ifRangeMatches(ifRange->second, open.entityTag))) {
        auto wanted = parseByteRange(rangeHeader->second, size);
        if (!wanted) {
            request->sendReply({.status = 416,
                                .reason = "Range Not Satisfiable",
                                .extraHeaders = {fmt::format("Content-Range: bytes */{}", size)}});
            return;
        }
        range = *wanted;
    }
    std::vector<std::string> lines;
    lines.reserve(4 + extraHeaders.size());
    lines.push_back(fmt::format("Content-Length: {}", range.count));
    lines.push_back("Accept-Ranges: bytes");
    lines.push_back("ETag: " + open.entityTag);
    if (range.partial) {
        lines.push_back(fmt::format("Content-Range: bytes {}-{}/{}", range.start,
                                    range.start + range.count - 1, size));
    }
    for (std::string& line : extraHeaders) {
        lines.push_back(std::move(line));
    }
    const std::string& extension = open.extension;
    const int cacheSeconds = extension == ".m3u8" ? 6 : 300;
    const std::string contentTypeLine =
        fmt::format("Content-Type: {}\r\n", lookupMIMEType(extension));
    request->writeHead({.status = range.partial ? 206 : 200,
                        .reason = range.partial ? "Partial Content" : "OK",
                        .contentTypeLine = contentTypeLine,
                        .cacheSeconds = cacheSeconds,
                        .headersOnly = true,
                        .extraHeaders = std::move(lines)},
                       {});
    if (request->isHeadRequest() || range.count == 0) {
        request->send([request]() { request->finishResponse(); });
        return;
    }
    // The reply holds the file until its body has gone out; other replies (and the worker's
    // open-file cache) may hold the same descriptor meanwhile.
    request->sendFileReply(open.file, range.start, range.count);
}

}  // namespace

std::optional<ByteRange> parseByteRange(std::string_view value, uint64_t size) {
    const ByteRange whole{0, size, false};
    value = trimWhitespace(value);
    constexpr std::string_view kUnit = "bytes=";
    if (value.size() < kUnit.size() || toLowerASCII(value.substr(0, kUnit.size())) != kUnit) {
        return whole;  // another unit, or no range at all
    }
    const std::optional<std::string_view> spec = singleRangeSpec(value.substr(kUnit.size()));
    const size_t dash = spec ? spec->find('-') : std::string_view::npos;
    if (dash == std::string_view::npos) {
        return whole;
    }
    const std::string_view firstText = spec->substr(0, dash);
    const std::string_view lastText = spec->substr(dash + 1);
    if (firstText.empty()) {
        // The last N bytes.
        const std::optional<uint64_t> suffix = parsePosition(lastText);
        if (!suffix) {
            return whole;
        }
        if (*suffix == 0 || size == 0) {
            return std::nullopt;
        }
        const uint64_t count = std::min(*suffix, size);
        return ByteRange{size - count, count, true};
    }
    const std::optional<uint64_t> first = parsePosition(firstText);
    const std::optional<uint64_t> last =
        lastText.empty() ? std::optional<uint64_t>(std::numeric_limits<uint64_t>::max())
                         : parsePosition(lastText);
    if (!first || !last || *last < *first) {
        return whole;
    }
    if (*first >= size) {
        return std::nullopt;
    }
    uint64_t end = std::min(*last, size - 1);
    if (end - *first > kMaxRangeSpan) {
        end = size - 1;
    }
    return ByteRange{*first, end - *first + 1, true};
}

bool ifRangeMatches(std::string_view validator, std::string_view entityTag) {
    // The tag is always a strong one, so a weak validator never equals it.
    return trimWhitespace(validator) == entityTag;
}

std::string cleanStaticPath(std::string path) {
    while (path.find("../") != std::string::npos || path.find("..\\") != std::string::npos) {
        replaceAll(path, "../", "");
        replaceAll(path, "./", "");
        replaceAll(path, "..\\", "");
        replaceAll(path, ".\\", "");
        replaceAll(path, "\\\\", "");
    }
    return path;
}

void serveStaticFile(const std::shared_ptr<RequestContext>& request,
                     const std::string& relativePath, const std::filesystem::path& root,
                     std::vector<std::string> extraHeaders) {
    const std::filesystem::path& base = root.empty() ? request->server().config().webRoot : root;
    // Opening and stat-ing a file found in the page cache cost less than a trip to the file
    // pool and back, so they run here, on the worker; the body's reads stay on the pool.
    const StaticFileLookup found = OpenFileCache::of(request->server().getIoContext())
                                       .open(base, cleanStaticPath(relativePath));
    sendFile(request, found, std::move(extraHeaders));
}

bool handleStaticFile(const std::shared_ptr<RequestContext>& request) {
    request->detectKeepAlive();
    serveStaticFile(request, request->path(), {});
    return true;
}
