#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// True when every element of base is the element at the same place in path (both already
// canonical). An empty base contains nothing.
bool isPathInside(const std::filesystem::path& path, const std::filesystem::path& base);

// Joins an outside path under a root as text (a leading "/" must not replace the root),
// normalises it lexically and returns it only when it stays inside the root; empty otherwise.
std::filesystem::path joinUnderRoot(const std::filesystem::path& root, const std::string& relative);

// The real path of relative under root (joined as joinUnderRoot takes it, links and ".."
// resolved) when it exists and lies inside root's own real path, so that a root named through
// a link is still the same directory; empty otherwise. Touches the disk.
std::filesystem::path canonicalUnderRoot(const std::filesystem::path& root,
                                         const std::string& relative);

// Opens a path below root (as joinUnderRoot takes it) with the given open(2) flags without
// ever leaving root: symbolic links are followed only while they stay beneath it. A path that
// leaves root, lexically or through a link, fails with EXDEV; other failures keep open's errno.
// Returns the descriptor (close-on-exec) or -1. A link with an absolute target that lies
// inside root is followed as well. Blocks on the disk: not on a worker thread.
int openBeneath(const std::filesystem::path& root, const std::string& relative, int flags);

// A mount name is "/" followed by one or more "/"-separated segments of visible characters
// (bytes 0x21..0x7e and 0x80..0xff), none of them empty, "." or "..". Mount names become file
// paths, URLs and Redis keys, so names outside this form are refused where they enter.
bool isValidMountName(std::string_view name);
