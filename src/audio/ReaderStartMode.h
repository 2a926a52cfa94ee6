#pragma once

#include <cstdint>

// Where a new (or re-seeked) audio ring reader starts, measured back from the live edge.
enum class ReaderStartMode : int32_t {
    Live = 0,    // 1024 bytes behind the live edge: return to live after an ad
    Low = 1,     // one eighth of the buffered audio behind: low latency
    Medium = 2,  // two thirds of the buffered audio behind: the default
    High = 3,    // as far back as the ring safely allows: fast start
};
