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

// The bytes a "range" header value asks for in a file of `size` bytes. One range of the
// "bytes" unit (named in any case): "A-B" gives A..B with B cut to the last byte, "A-" the rest
// of the file, "-N" the last N bytes (all of them when N is larger). nullopt (416) when it
// names no byte of the file: a start at or past the end, "-0", any range of an empty file.
// Everything else is not a range this server serves and is ignored: the whole file, not
// partial (200). That is a malformed value, B before A, another unit, or more than one range.
// A span of more than 5 MiB is served to the end of the file.
std::optional<ByteRange> parseByteRange(std::string_view value, uint64_t size);

// Whether a range may be served under the request's If-Range validator, which names the copy
// the client holds part of: only an entity tag that is the file's own under strong comparison
// (a weak tag "W/..." never is). A date never matches: the reply carries no modification time
// for a client to have taken one from, and a date names a second in which the file may have
// been written more than once. Anything but a match means the file may have changed since: the
// whole file goes out (200) rather than a part of another version.
bool ifRangeMatches(std::string_view validator, std::string_view entityTag);

// Removes "../" and "..\" (and with them "./", ".\" and doubled backslashes) from a request
// path until neither is left; a path without them is returned unchanged. The result is still
// joined under its root with the containment check: this only keeps old links working.
std::string cleanStaticPath(std::string path);

// Serves one file under `root` (the web root when empty) for a GET or HEAD: 200 with the whole
// file or 206 with one range (when an If-Range validator allows it), an entity tag, the MIME type
// of the extension and a cache lifetime; 404 for anything that is not a regular file inside the
// root, 416 for a range outside the file, 500 for a file that is there but does not open.
// `extraHeaders` are appended to the head (the proxy cache names hits and misses there). Always
// takes the request.
void serveStaticFile(const std::shared_ptr<RequestContext>& request,
                     const std::string& relativePath, const std::filesystem::path& root,
                     std::vector<std::string> extraHeaders = {});

// The route of plain GET/HEAD requests that nothing else took.
bool handleStaticFile(const std::shared_ptr<RequestContext>& request);
