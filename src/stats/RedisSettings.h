#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The Redis values of the configuration, and the timings of the statistics connection.
struct RedisSettings {
    std::string hostname;  // empty: no statistics
    uint16_t port = 6379;
    std::string authPassword;  // empty: no AUTH
    // Wait before connecting again after a failed name resolution, a failed connect or a lost
    // connection.
    std::chrono::steady_clock::duration retryDelay = std::chrono::seconds(2);
    // Longest wait for the replies of a query: the listener's admission waits on it.
    std::chrono::steady_clock::duration queryTimeout = std::chrono::milliseconds(500);
    // Longest wait for any owed reply before the connection counts as lost and is made again
    // (a Redis that accepts and never answers).
    std::chrono::steady_clock::duration replyTimeout = std::chrono::seconds(5);
};
