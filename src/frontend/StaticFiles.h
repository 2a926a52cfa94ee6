#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class RequestContext;

// The bytes of a file that one reply carries.
struct ByteRange {
    uint64_t start = 0;
    uint64_t count = 0;
    bool partial = false;  // 206 with a Content-Range line
};

// The range a "range" header value asks for in a file of `size` bytes; nullopt when nothing
// of the file can be served (416). "bytes=A-B" gives A..B with B cut to the last byte,
// "bytes=A-" the rest of the file, "bytes=-N" the last N bytes; a start past the end cannot
// be served. Forms the reply cannot honour as asked (a start after the end, a malformed or
// second range, a span beyond 5 MiB) are served as the longer range the server has always
// given for them rather than refused.
std::optional<ByteRange> parseByteRange(std::string_view value, uint64_t size);

// Removes "../" and "..\" (and with them "./", ".\" and doubled backslashes) from a request
// path until neither is left; a path without them is returned unchanged. The result is still
// joined under its root with the containment check: this only keeps old links working.
std::string cleanStaticPath(std::string path);

// Serves one file under `root` (the web root when empty) for a GET or HEAD: 200 with the whole
// file or 206 with one range, an entity tag, the MIME type of the extension and a cache
// lifetime; 404 for anything that is not a regular file inside the root, 416 for a range
// outside the file. `extraHeaders` are appended to the head (the proxy cache names hits and
// misses there). Always takes the request.
void serveStaticFile(const std::shared_ptr<RequestContext>& request,
                     const std::string& relativePath, const std::filesystem::path& root,
                     std::vector<std::string> extraHeaders = {});

// The route of plain GET/HEAD requests that nothing else took.
bool handleStaticFile(const std::shared_ptr<RequestContext>& request);
