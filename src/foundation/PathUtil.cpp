#include "foundation/PathUtil.h"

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

std::filesystem::path joinUnderRoot(const std::filesystem::path& root,
                                    const std::string& relative) {
    if (root.empty()) {
        return {};
    }
    std::filesystem::path joined(root.string() + "/" + relative);
    joined = joined.lexically_normal();
    if (!isPathInside(joined, root.lexically_normal())) {
        return {};
    }
    return joined;
}

bool isValidMountName(std::string_view name) {
    if (name.size() < 2 || name[0] != '/') {
        return false;
    }
    size_t start = 1;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        std::string_view segment = name.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        for (unsigned char c : segment) {
            if (c <= 0x20 || c == 0x7f) {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}
