/*
 * Walks the name one segment at a time, each segment ending at the next slash or at the end of the
 * name.
 */
#include "streaming/MountName.h"

bool isValidMountName(std::string_view mount) {
    if (mount.size() < 2 || mount.front() != '/') {
        return false;
    }
    size_t start = 1;
    // start can equal size when the name ends in '/', which yields an empty last segment and is
    // refused: "/a/" fails.
    while (start <= mount.size()) {
        size_t end = mount.find('/', start);
        if (end == std::string_view::npos) {
            end = mount.size();
        }
        std::string_view segment = mount.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        for (unsigned char c : segment) {
            if (c <= 0x20 || c == 0x7F) {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}
