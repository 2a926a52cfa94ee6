#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Where a mount's HLS segment files live and what they are called. The files are plain files
// under the web root, fetched by players as static files under hlsPathForMount(mount).

// "/hls" followed by the mount: /live gives /hls/live. Also the URL path of the files.
std::string hlsPathForMount(std::string_view mount);

// The web root, then hlsPathForMount(mount), joined as text and normalised. Empty when the
// mount name is not a valid one (isValidMountName) or the result does not lie below the web
// root's "hls" folder: a mount name becomes a directory whose files are deleted, so it must
// never reach outside that folder. An empty web root gives no directory either.
std::filesystem::path hlsSegmentDirectory(const std::filesystem::path& webRoot,
                                          const std::string& mount);

// "segment_{start second}_{sequence}.{extension}"; all files of one segmenter share the start
// second, so a new segmenter never reuses a name that a player may still hold.
std::string hlsSegmentName(int64_t startSecond, uint64_t sequence, std::string_view extension);

// Whether a file name has the form hlsSegmentName gives ("aac" or "mp3").
bool isHLSSegmentName(std::string_view name);

// Removes the files named like segments directly in dir (not recursive; other files,
// directories and a missing dir are left alone; errors are ignored), and has the workers'
// open-file caches let go of them.
void clearSegmentDirectory(const std::filesystem::path& dir);
