/*
 * Tests by whole path elements whether a path lies under a base, and joins text under a root,
 * returning empty when normalising leaves the root.
 */
#include "process/PathUtil.h"

bool isPathInside(const std::filesystem::path& path, const std::filesystem::path& base) {
    if (base.empty()) {
        return false;
    }
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        // A trailing separator of the base shows up as an empty last element.
        if (b->empty() && std::next(b) == base.end()) {
            break;
        }
        if (p == path.end() || *p != *b) {
            return false;
        }
    }
    return true;
}

std::filesystem::path joinUnderRoot(const std::filesystem::path& root, const std::string& relative) {
    if (root.empty()) {
        return {};
    }
    std::filesystem::path joined(root.string() + "/" + relative);
    // For example, root /srv/www and ../etc give /srv/etc, whose third element differs, so the
    // result is empty.
    joined = joined.lexically_normal();
    if (!isPathInside(joined, root.lexically_normal())) {
        return {};
    }
    return joined;
}
