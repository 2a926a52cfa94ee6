#pragma once

#include <chrono>

#include "foundation/LingeringClose.h"

// Deadlines of the front end. They keep their defaults (15 s request, inactivity, request
// body and URL-authentication webhook, 5 s TLS handshake, 30 s lingering close with at most
// 5 s between the client's bytes) unless the environment sets ZORVIK_REQUEST_TIMEOUT_MS,
// ZORVIK_INACTIVITY_TIMEOUT_MS, ZORVIK_HANDSHAKE_TIMEOUT_MS, ZORVIK_WEBHOOK_TIMEOUT_MS,
// ZORVIK_BODY_TIMEOUT_MS, ZORVIK_LINGER_MS or ZORVIK_LINGER_GAP_MS; read once, at first use.
struct FrontendTimeouts {
    std::chrono::nanoseconds request;
    std::chrono::nanoseconds inactivity;
    std::chrono::nanoseconds handshake;
    std::chrono::nanoseconds webhook;
    // A request body that a handler reads must have come whole this long after its head,
    // however it trickles.
    std::chrono::nanoseconds body;
    // The lingering close (LingerLimits): in all, and between the client's bytes.
    std::chrono::nanoseconds linger;
    std::chrono::nanoseconds lingerGap;
    static const FrontendTimeouts& get();
};

// How a connection of the front end closes after its reply: lingering as the timeouts above
// say, with `sendTimeout` (the one its writes have) bounding a reply that the client stops
// taking.
LingerLimits frontendLinger(std::chrono::nanoseconds sendTimeout);

// A wait injected through the environment for tests: the variable's positive number of
// milliseconds, else the fallback.
std::chrono::nanoseconds timeoutFromEnv(const char* name, std::chrono::nanoseconds fallback);

// now + delta on the steady clock, saturating instead of overflowing.
std::chrono::steady_clock::time_point saturatingDeadline(std::chrono::nanoseconds delta);
