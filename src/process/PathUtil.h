#pragma once

#include <filesystem>
#include <string>

// True when every element of base is the element at the same place in path (both already
// canonical). An empty base contains nothing.
bool isPathInside(const std::filesystem::path& path, const std::filesystem::path& base);

// Joins an outside path under a root as text (a leading "/" must not replace the root),
// normalises it lexically and returns it only when it stays inside the root; empty otherwise.
std::filesystem::path joinUnderRoot(const std::filesystem::path& root, const std::string& relative);
