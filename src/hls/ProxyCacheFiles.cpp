/*
 * Builds the paths of cached objects and of their downloads, and reads a file name from the cache
 * directory back into its key, extension and temporary flag. Parsing removes a trailing ".temp"
 * first, then checks the key, the dot and the extension, in that order.
 */
#include "hls/ProxyCacheFiles.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "frontend/HTTPUtil.h"

namespace {

constexpr size_t kKeyLength = 32;
constexpr std::string_view kTempSuffix = ".temp";
// Every extension extensionForContentType gives.
constexpr std::array<std::string_view, 5> kExtensions = {"aac", "mp3", "ts", "m3u8", "unknown"};

// Lower-case hexadecimal digits fail, so a key written in lower case is not accepted.
bool isKey(std::string_view text) {
    return text.size() == kKeyLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

std::string cacheFilePath(const std::string& directory, const std::string& key,
                          const std::string& contentType) {
    return fmt::format("{}/{}.{}", directory, key, extensionForContentType(contentType));
}

std::string cacheTempPath(const std::string& directory, const std::string& key,
                          const std::string& contentType) {
    return fmt::format("{}/{}.{}.temp", directory, key, extensionForContentType(contentType));
}

std::string stripCacheDirectory(const std::string& path, const std::string& directory) {
    // Only the lengths are compared, not the characters: "/cache/K.ts" with "/cache" gives
    // "/K.ts".
    return path.size() < directory.size() ? std::string() : path.substr(directory.size());
}

std::optional<CacheFileName> parseCacheFileName(std::string_view name) {
    CacheFileName parsed;
    // A name that is only ".temp" keeps it, and then fails the key check below.
    if (name.size() > kTempSuffix.size() &&
        name.substr(name.size() - kTempSuffix.size()) == kTempSuffix) {
        parsed.temporary = true;
        name.remove_suffix(kTempSuffix.size());
    }
    // The size test comes first so that name[kKeyLength] is in range; "{32 digits}.ts.temp" gives
    // that key, "ts" and temporary.
    if (name.size() <= kKeyLength || name[kKeyLength] != '.' ||
        !isKey(name.substr(0, kKeyLength))) {
        return std::nullopt;
    }
    const std::string_view extension = name.substr(kKeyLength + 1);
    // An empty extension, as in "{32 digits}.", is not in the list, so it fails.
    if (std::find(kExtensions.begin(), kExtensions.end(), extension) == kExtensions.end()) {
        return std::nullopt;
    }
    parsed.key = std::string(name.substr(0, kKeyLength));
    parsed.extension = std::string(extension);
    return parsed;
}
