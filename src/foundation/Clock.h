#pragma once

#include <chrono>
#include <cstdint>

// Steady-clock time in nanoseconds, for deadlines and durations.
inline int64_t steadyNowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock time in 100-nanosecond units since 1970-01-01 UTC, as status documents show it.
inline int64_t wallNow100ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() /
           100;
}
