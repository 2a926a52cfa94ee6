/*
 * Names, places and clears a mount's HLS segment files on disk. hlsSegmentDirectory builds the
 * directory from the web root and hlsPathForMount, and refuses any path not strictly inside the
 * web root's "hls" folder. hlsSegmentName builds file names that isHLSSegmentName recognises, so
 * clearSegmentDirectory deletes only files of that form, then notifies OpenFileCache once if any
 * were removed.
 */
#include "hls/HLSSegmentFiles.h"

#include <fmt/format.h>

#include "foundation/PathUtil.h"
#include "frontend/OpenFileCache.h"

namespace {

// Consumes one or more decimal digits from the front of text.
bool consumeDigits(std::string_view& text) {
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
        ++n;
    }
    text.remove_prefix(n);
    return n > 0;
}

bool consume(std::string_view& text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) {
        return false;
    }
    text.remove_prefix(prefix.size());
    return true;
}

}  // namespace

std::string hlsPathForMount(std::string_view mount) {
    return fmt::format("/{}{}", "hls", mount);
}

std::filesystem::path hlsSegmentDirectory(const std::filesystem::path& webRoot,
                                          const std::string& mount) {
    if (webRoot.empty() || !isValidMountName(mount)) {
        return {};
    }
    const std::filesystem::path hlsRoot =
        std::filesystem::path(webRoot.string() + "/hls").lexically_normal();
    const std::filesystem::path dir =
        std::filesystem::path(webRoot.string() + hlsPathForMount(mount)).lexically_normal();
    // Example: web root "/srv/www" and mount "/live" give "/srv/www/hls/live". A mount that
    // normalises back to the hls folder itself, or above it, is refused.
    if (dir == hlsRoot || !isPathInside(dir, hlsRoot)) {
        return {};
    }
    return dir;
}

std::string hlsSegmentName(int64_t startSecond, uint64_t sequence, std::string_view extension) {
    return fmt::format("{}_{}_{}.{}", "segment", startSecond, sequence, extension);
}

bool isHLSSegmentName(std::string_view name) {
    // Each number needs at least one digit, and the rest must be exactly the extension. So
    // "segment_12_3.aac" matches, but a negative start second or "segment_12_3.aac.tmp" does not.
    return consume(name, "segment_") && consumeDigits(name) && consume(name, "_") &&
           consumeDigits(name) && (name == ".aac" || name == ".mp3");
}

void clearSegmentDirectory(const std::filesystem::path& dir) {
    bool removed = false;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code statusError;
        // symlink_status does not follow links, so a link to a directory is not skipped and gets
        // removed.
        if (!isHLSSegmentName(it->path().filename().string()) ||
            it->symlink_status(statusError).type() == std::filesystem::file_type::directory) {
            continue;
        }
        std::error_code removeError;
        removed = std::filesystem::remove(it->path(), removeError) || removed;
    }
    if (removed) {
        OpenFileCache::noteFilesRemoved();
    }
}
