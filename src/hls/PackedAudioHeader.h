#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// The head of every HLS segment file of packed audio: two ID3v2.4 tags, the first with the
// segment's start time (a PRIV frame owned by "com.apple.streaming.transportStreamTimestamp",
// 73 bytes), the second with the title (a TIT2 frame in UTF-8, 22 bytes plus the title's).
// A title whose frame would not fit a 28-bit size leaves the second tag out.
std::vector<uint8_t> packedAudioHeader(uint64_t timestamp, std::string_view title);

// Start time of the sample after `samples` samples at `sampleRate`, on the 90 kHz clock of
// MPEG streams, wrapped at 2^33 (about 26.5 hours). Exact integer arithmetic; 0 for a rate of
// 0.
uint64_t hlsTimestamp(uint64_t samples, uint32_t sampleRate);
