#pragma once

#include <cstdint>

// Where a new (or re-seeked) audio ring reader starts, measured back from the live edge.
enum ReaderStartMode : int32_t {
    READER_START_LIVE = 0,    // 1024 bytes behind the live edge: return to live after an ad
    READER_START_LOW = 1,     // one eighth of the buffered audio behind: low latency
    READER_START_MEDIUM = 2,  // two thirds of the buffered audio behind: the default
    READER_START_HIGH = 3,    // as far back as the ring safely allows: fast start
};
