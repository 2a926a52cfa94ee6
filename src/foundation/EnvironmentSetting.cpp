/*
 * Reads a wait time from an environment variable and falls back when the variable is unset or not
 * a positive whole number.
 */
#include "foundation/EnvironmentSetting.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

std::chrono::milliseconds millisecondsFromEnvironment(const char* name,
                                                      std::chrono::milliseconds fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return fallback;
    }
    const char* end = text + std::strlen(text);
    long long ms = 0;
    auto [last, ec] = std::from_chars(text, end, ms);
    // "500ms" stops parsing early, an overflowing number sets ec, and "0" or "-5" fails ms <= 0.
    if (ec != std::errc() || last != end || ms <= 0) {
        return fallback;
    }
    return std::chrono::milliseconds(ms);
}
