#include <charconv>

#include "streaming/SourceTitle.h"

bool findAdMarker(std::string_view title, uint32_t& durationMs) {
    static constexpr std::string_view kMarker = "VMAD";
    for (size_t at = title.find(kMarker); at != std::string_view::npos;
         at = title.find(kMarker, at + 1)) {
        size_t first = at + kMarker.size();
        size_t last = first;
        while (last < title.size() && title[last] >= '0' && title[last] <= '9') {
            ++last;
        }
        if (last == first) {
            continue;  // "VMAD" without digits: look further
        }
        // The first marker with digits decides; a number beyond 32 bits is no marker.
        uint32_t value = 0;
        auto [end, ec] = std::from_chars(title.data() + first, title.data() + last, value);
        if (ec != std::errc() || end != title.data() + last) {
            return false;
        }
        durationMs = value;
        return true;
    }
    return false;
}
