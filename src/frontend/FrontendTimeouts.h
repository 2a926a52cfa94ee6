#pragma once

#include <chrono>

// Deadlines of the front end. They keep their defaults (15 s request, inactivity and
// URL-authentication webhook, 5 s TLS handshake) unless the environment sets
// ZORVIK_REQUEST_TIMEOUT_MS, ZORVIK_INACTIVITY_TIMEOUT_MS, ZORVIK_HANDSHAKE_TIMEOUT_MS or
// ZORVIK_WEBHOOK_TIMEOUT_MS; read once, at first use.
struct FrontendTimeouts {
    std::chrono::nanoseconds request;
    std::chrono::nanoseconds inactivity;
    std::chrono::nanoseconds handshake;
    std::chrono::nanoseconds webhook;
    static const FrontendTimeouts& get();
};

// A wait injected through the environment for tests: the variable's positive number of
// milliseconds, else the fallback.
std::chrono::nanoseconds timeoutFromEnv(const char* name, std::chrono::nanoseconds fallback);

// now + delta on the steady clock, saturating instead of overflowing.
std::chrono::steady_clock::time_point saturatingDeadline(std::chrono::nanoseconds delta);
