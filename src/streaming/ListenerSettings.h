#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "audio/CodecKind.h"
#include "audio/ReaderStartMode.h"

// Per-listener settings derived from the request, the source and the listener id.
namespace listener_settings {

// Pacing interval: spread over 300..349 ms by listener id so that the listeners of one mount
// do not all wake at once; FLAC sources use 150 ms.
int32_t sendIntervalMs(uint64_t listenerId, CodecKind codec);

// Unsent bytes the kernel may queue for a listener (TCP_NOTSENT_LOWAT): four inactivity
// deadlines' worth of a stream of `bitrateKbps` (128 when unknown, 0 or less), at least 32 kB.
// A listener slower than the stream gets its receive window reopened only after its reader
// drained much of it, so once this queue is full the socket refuses writes for about a window
// of the stream at a time: the queue must absorb those gaps for minutes, as the kernel's own
// megabytes did, or a reader at half the rate meets the deadline. One that stops reading
// still fills it and is closed at the deadline, and none holds megabytes in the kernel.
int32_t unsentLimitBytes(int32_t bitrateKbps, std::chrono::nanoseconds inactivityDeadline);

// Bytes kept behind the source's write position, from the source's "ice-bitrate" header:
// 26 ms worth of a 32..512 kbps stream, else 1024.
int32_t holdBackBytes(const std::map<std::string, std::string>& sourceHeaders);

// ReaderStartMode for the "latency" query parameter (exact, case-sensitive names).
ReaderStartMode startModeForLatency(const std::map<std::string, std::string>& query);

// Another streaming server relaying this mount.
bool isRelayClient(const std::map<std::string, std::string>& requestHeaders);

// An unsigned decimal with an optional leading "+" or "-" (the latter negating, modulo 2^32);
// nothing for any other text.
std::optional<uint32_t> parseTimeLimit(const std::string& text);

// A whole signed decimal integer; nothing for any other text.
std::optional<int64_t> parseInteger(const std::string& text);

}  // namespace listener_settings
