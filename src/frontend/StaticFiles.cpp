// Files under the web root: whole or one byte range, zero-copy on plain connections.
#include "frontend/StaticFiles.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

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

// A byte position of a range: a decimal number too large for 64 bits is still a number, one
// beyond the end of any file, so it saturates instead of counting as no number at all.
std::optional<int64_t> parsePosition(std::string_view text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) {
        return text.front() == '-' ? std::numeric_limits<int64_t>::min()
                                   : std::numeric_limits<int64_t>::max();
    }
    if (ec != std::errc()) {
        return std::nullopt;
    }
    return value;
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
        LOG(LogLevel::Error, "Failed to open static file: {}", found.path);
        request->close();
        return;
    }
    if (!found.open) {
        request->sendNotFound();
        return;
    }
    const OpenFile& open = *found.open;
    const uint64_t size = static_cast<uint64_t>(open.identity.size);
    ByteRange range{0, size, false};
    auto rangeHeader = request->headers().find("range");
    if (rangeHeader != request->headers().end()) {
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
    std::string text(value);
    if (size_t at = text.find("bytes="); at != std::string::npos) {
        text.erase(at, 6);
    }
    if (!text.empty() && text.front() == '-') {
        // The last N bytes.
        const size_t digits = text.find_first_not_of('-');
        auto suffix = digits == std::string::npos
                          ? std::nullopt
                          : parsePosition(std::string_view(text).substr(digits));
        if (!suffix || *suffix <= 0 || size == 0) {
            return std::nullopt;
        }
        const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(*suffix), size);
        return ByteRange{size - count, count, true};
    }
    auto parts = splitCompress(text, '-');
    const int64_t last = static_cast<int64_t>(size) - 1;
    int64_t start = 0;
    int64_t end = last;
    if (!parts.empty()) {
        start = parsePosition(parts[0]).value_or(0);
    }
    if (parts.size() > 1) {
        end = parsePosition(parts[1]).value_or(last);
    }
    if (start < 0) {
        start = 0;
    }
    if (static_cast<uint64_t>(start) >= size) {
        return std::nullopt;
    }
    if (end > last || end < 0) {
        end = last;
    }
    if (start > end) {
        start = 0;
    }
    if (static_cast<uint64_t>(end - start) > kMaxRangeSpan) {
        end = last;
    }
    return ByteRange{static_cast<uint64_t>(start), static_cast<uint64_t>(end - start + 1), true};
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
