/*
 * Pure helpers that turn a listener's id, query and headers and a source's headers and bitrate
 * into pacing, socket-queue, hold-back, start-mode and relay settings. Two strict decimal parsers
 * sit alongside them. No state is kept between calls.
 */
#include "streaming/ListenerSettings.h"

#include <algorithm>

#include <charconv>
#include <cmath>

namespace listener_settings {

int32_t sendIntervalMs(uint64_t listenerId, CodecKind codec) {
    if (codec == CodecKind::FLAC) {
        return 150;
    }
    // Id 1234 gives 1234 % 50 = 34, so 334 ms.
    return static_cast<int32_t>(listenerId % 50 + 300);
}

int32_t unsentLimitBytes(int32_t bitrateKbps, std::chrono::nanoseconds inactivityDeadline) {
    constexpr int64_t kFloor = 32 * 1024;
    constexpr int64_t kCeiling = 16 * 1024 * 1024;
    // kbps to bytes per second: 128 gives 128 * 1000 / 8 = 16000.
    const int64_t bytesPerSecond = int64_t(bitrateKbps > 0 ? bitrateKbps : 128) * 1000 / 8;
    const int64_t deadlineMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(inactivityDeadline).count();
    // A 10 s deadline at 128 kbps gives 16000 * 10000 * 4 / 1000 = 640000 bytes. Capping the
    // deadline at an hour keeps the product within int64 for any int32 bitrate, and the final
    // clamp keeps it within int32.
    const int64_t limit = bytesPerSecond * std::clamp<int64_t>(deadlineMs, 0, 3600000) * 4 / 1000;
    return static_cast<int32_t>(std::clamp<int64_t>(limit, kFloor, kCeiling));
}

std::optional<int64_t> parseInteger(const std::string& text) {
    int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // One leading "+" is skipped here because from_chars does not accept it. A "-" is left for
    // from_chars to read as the sign.
    if (first != last && *first == '+') {
        ++first;
    }
    auto [ptr, ec] = std::from_chars(first, last, value);
    // first == last rejects "" and a lone "+". ptr != last rejects trailing text such as "12a". ec
    // rejects values out of range.
    if (ec != std::errc() || ptr != last || first == last) {
        return std::nullopt;
    }
    return value;
}

int32_t holdBackBytes(const std::map<std::string, std::string>& sourceHeaders) {
    auto it = sourceHeaders.find("ice-bitrate");
    if (it == sourceHeaders.end()) {
        return 1024;
    }
    auto value = parseInteger(it->second);
    if (!value || *value < 32 || *value > 512) {
        return 1024;
    }
    // 128 kbps gives ceil(128 * 0.026 * 1024) = ceil(3407.872) = 3408 bytes. The accepted range
    // yields 852 to 13632.
    return static_cast<int32_t>(std::ceil(double(*value) * 0.026 * 1024.0));
}

ReaderStartMode startModeForLatency(const std::map<std::string, std::string>& query) {
    auto it = query.find("latency");
    if (it == query.end()) {
        return ReaderStartMode::Medium;
    }
    const std::string& v = it->second;
    // Values other than these exact spellings, "HIGH" included, fall back to Medium.
    if (v == "high" || v == "faststart") {
        return ReaderStartMode::High;
    }
    if (v == "low") {
        return ReaderStartMode::Low;
    }
    return ReaderStartMode::Medium;
}

bool isRelayClient(const std::map<std::string, std::string>& requestHeaders) {
    auto it = requestHeaders.find("user-agent");
    if (it == requestHeaders.end()) {
        return false;
    }
    // Case-sensitive: the exact agent string, or any agent containing "Icecast".
    return it->second == "zorvikstreamingserver" || it->second.find("Icecast") != std::string::npos;
}

std::optional<uint32_t> parseTimeLimit(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    bool negate = false;
    if (first != last && (*first == '+' || *first == '-')) {
        negate = *first == '-';
        ++first;
    }
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // Reading into uint64 lets values above UINT32_MAX be rejected rather than wrap. A second
    // sign, as in "--5", fails from_chars.
    if (ec != std::errc() || ptr != last || first == last || value > UINT32_MAX) {
        return std::nullopt;
    }
    uint32_t v = static_cast<uint32_t>(value);
    // Negation wraps modulo 2^32: "-1" gives 4294967295.
    return negate ? static_cast<uint32_t>(0u - v) : v;
}

}  // namespace listener_settings
