#pragma once

#include <optional>
#include <string>
#include <string_view>

// Names of the files the proxy cache keeps in its directory. An object's key is the MD5 digest
// of its URL and method (32 upper-case hexadecimal digits); its file is "{key}.{extension}",
// the extension taken from the content type ("aac", "mp3", "ts", "m3u8", else "unknown"), and
// a download in progress goes to "{key}.{extension}.temp" first.
//
// The directory belongs to the cache, but only names of these forms are the cache's own: a
// file of any other name found there is neither served nor deleted.

// "{directory}/{key}.{extension of contentType}".
std::string cacheFilePath(const std::string& directory, const std::string& key,
                          const std::string& contentType);
// The same followed by ".temp".
std::string cacheTempPath(const std::string& directory, const std::string& key,
                          const std::string& contentType);

// The path relative to the cache directory ("/" followed by the file name), as the static-file
// server takes it with the cache directory as root: the directory's length of leading
// characters removed. A path shorter than that gives "".
std::string stripCacheDirectory(const std::string& path, const std::string& directory);

// A file name of the cache's own forms, taken apart.
struct CacheFileName {
    std::string key;
    std::string extension;  // without the dot
    bool temporary = false;
};

// Nullopt for any name the cache does not make: the key must be 32 upper-case hexadecimal
// digits and the extension one that extensionForContentType gives.
std::optional<CacheFileName> parseCacheFileName(std::string_view name);
