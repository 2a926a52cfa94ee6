#pragma once

#include <cstdint>
#include <string>

// Life of a source: relays pass through connecting/retrying, every source ends stopped.
enum SourceState : int32_t {
    SOURCE_INITIALIZED = 0,
    SOURCE_CONNECTING = 1,
    SOURCE_RETRYING = 2,
    SOURCE_ACTIVE = 3,
    SOURCE_STOPPED = 4,
};

// The state's name as the health document and the relay log print it (state 0 is spelled
// "Intialized" there, and stays so); "Unknown" for any other code.
const std::string& sourceStateName(int32_t state);
