#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The compact JSON object {"metadata":"<title>"} followed by a line feed, as Boost's
// property-tree writer prints it ("/" and control bytes escaped, UTF-8 left as it is); bytes
// of the title that are not UTF-8 become U+FFFD, so the document is always valid JSON.
std::string metadataJson(std::string_view title);

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a64(std::string_view bytes);

// One server-sent event carrying the title: "data: <json>id: <fnv1a of json>\n\n".
// Equal titles give equal ids.
std::string metadataEventText(std::string_view title);

// How long an event stream may go without an event before it is closed: 25 seconds unless
// the environment sets ZORVIK_SSE_IDLE_TIMEOUT_MS (read once, at first use).
std::chrono::nanoseconds sseIdleTimeout();
// Tests shorten or lengthen the idle deadline of the streams opened afterwards.
void setSseIdleTimeout(std::chrono::nanoseconds timeout);
