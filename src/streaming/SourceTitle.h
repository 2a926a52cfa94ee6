#pragma once

#include <cstdint>
#include <string_view>

// Types around a source's title that other parts of the server name without needing the
// source session itself.

struct MidrollAd;
class HTTPSSEMetadataSession;

// Finds the ad marker: "VMAD" followed by decimal digits, the first such place in the title.
// A number that does not fit 32 bits makes it no marker. Sets the number (milliseconds).
bool findAdMarker(std::string_view title, uint32_t& durationMs);

// When the last ad marker arrived (steady clock, nanoseconds) and the running break's length
// in milliseconds (0: no break), read together.
struct AdMarker {
    int64_t time = 0;
    uint32_t durationMs = 0;
};
