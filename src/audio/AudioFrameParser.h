#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Stateless parsers for the frame headers of the two framed formats the server follows inside a
// live byte stream: MPEG audio (MP3, MP2; MPEG 1, 2 and 2.5) and ADTS (AAC).
//
// The pointer forms read a fixed number of bytes and check nothing about how many follow: the
// caller guarantees kMpegHeaderBytes for the MPEG functions and kAdtsHeaderBytes for the ADTS
// ones. The span forms (readMpegHeader, readAdtsHeader) check the count themselves and are what
// code near the end of the readable bytes should use.

constexpr size_t kMpegHeaderBytes = 4;
constexpr size_t kAdtsHeaderBytes = 7;

// Frame length in bytes (header included), or 0 when the header is invalid or its bitrate or
// samplerate is unknown (free format, reserved values).
uint16_t mpegFrameLength(const uint8_t* header);

// Samples per frame by version and layer (384, 1152 or 576); validates nothing, 0 for reserved
// version or layer values.
uint16_t mpegSamplesPerFrame(const uint8_t* header);

// Frame length (13 bits, header included), or 0 when the sync test fails.
uint16_t adtsFrameLength(const uint8_t* header);

// False when the sync test fails (outputs untouched); else writes the audio object type (1 Main,
// 2 LC, 3 SSR, 4 LTP), the samplerate (0 for the reserved indexes 13-15) and the channel
// configuration. Each output may be null.
bool parseAdtsHeader(const uint8_t* header, uint8_t* objectType, uint32_t* samplerate,
                     uint8_t* channels);

struct MpegFrameHeader {
    uint8_t version = 0;  // 1, 2 or 25
    uint8_t layer = 0;    // 1, 2 or 3
    uint32_t samplerate = 0;
    uint16_t bitrate = 0;  // kbps
    uint16_t samples = 0;  // per frame
    uint16_t length = 0;   // bytes, 0 for free format
};

// Checks the sync word, version, layer and bitrate index; nothing for an invalid header.
// Samplerate, bitrate and length may be 0 in a valid header (free format or a reserved
// samplerate).
std::optional<MpegFrameHeader> parseMpegHeader(const uint8_t* header);

struct AdtsFrameHeader {
    uint8_t objectType = 0;
    uint32_t samplerate = 0;
    uint8_t channels = 0;
    uint16_t length = 0;  // bytes, header included
};

// The header at the start of bytes; nothing when fewer than kMpegHeaderBytes are given or the
// header is invalid.
std::optional<MpegFrameHeader> readMpegHeader(std::span<const uint8_t> bytes);

// The header at the start of bytes; nothing when fewer than kAdtsHeaderBytes are given or the
// sync test fails.
std::optional<AdtsFrameHeader> readAdtsHeader(std::span<const uint8_t> bytes);
