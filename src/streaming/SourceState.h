#pragma once

#include <cstdint>
#include <string>

// Life of a source: relays pass through connecting/retrying, every source ends stopped.
enum class SourceState : int32_t {
    Initialized = 0,
    Connecting = 1,
    Retrying = 2,
    Active = 3,
    Stopped = 4,
};

// The state's name as the health document and the relay log print it (state 0 is spelled
// "Intialized" there, and stays so); "Unknown" for any other code.
const std::string& sourceStateName(SourceState state);
