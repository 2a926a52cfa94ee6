#include "audio/FrameSyncRule.h"

#include <cstring>

#include "audio/AudioFormat.h"
#include "audio/AudioFrameParser.h"
#include "audio/AudioFrameSearch.h"

namespace {

constexpr size_t kOggHeaderBytes = 27;
constexpr uint32_t kAdtsSamplesPerFrame = 1024;

FrameCheck checkMpegFrame(const uint8_t* bytes, size_t count, FrameHeader& header) {
    if (bytes[0] != 0xFF || (count >= 2 && (bytes[1] & 0xE0) != 0xE0)) {
        return FrameCheck::NotAFrame;
    }
    if (count < kMpegHeaderBytes) {
        return FrameCheck::NeedMoreBytes;
    }
    const uint16_t length = mpegFrameLength(bytes);
    const uint16_t samples = mpegSamplesPerFrame(bytes);
    if (length == 0 || samples == 0) {
        return FrameCheck::NotAFrame;
    }
    header.length = length;
    header.samples = samples;
    header.stream = (bytes[1] & 0x1Eu) << 8 | (bytes[2] & 0x0Cu);  // version, layer, rate
    return FrameCheck::Frame;
}

FrameCheck checkAdtsFrame(const uint8_t* bytes, size_t count, FrameHeader& header) {
    if (bytes[0] != 0xFF || (count >= 2 && (bytes[1] & 0xF6) != 0xF0)) {
        return FrameCheck::NotAFrame;
    }
    if (count < kAdtsHeaderBytes) {
        return FrameCheck::NeedMoreBytes;
    }
    const uint16_t length = adtsFrameLength(bytes);
    if (length < kAdtsHeaderBytes) {
        return FrameCheck::NotAFrame;
    }
    header.length = length;
    header.samples = kAdtsSamplesPerFrame;
    header.stream = (bytes[2] & 0xFCu) << 8 | (bytes[3] & 0xC0u);  // profile, rate, channels
    return FrameCheck::Frame;
}

// MPEG audio: a pair of headers, frames longer than 30 bytes and shorter than the bitrate's
// bound; a new listener starts on the second frame of the pair.
const FrameSyncRule kMpegRule{
    .check = checkMpegFrame,
    .peekBytes = kMpegHeaderBytes,
    .minLength = 30,
    .boundedByBitrate = true,
    .verifyNextFrame = true,
    .syncBackward = false,
    .syncLandsOnSecond = true,
};

// ADTS: a pair of headers, frames longer than 8 bytes (silent frames are short) and shorter
// than the bitrate's bound.
const FrameSyncRule kAdtsRule{
    .check = checkAdtsFrame,
    .peekBytes = kAdtsHeaderBytes,
    .minLength = 8,
    .boundedByBitrate = true,
    .verifyNextFrame = true,
    .syncBackward = false,
    .syncLandsOnSecond = false,
};

const FrameSyncRule kOggRule{
    .check = checkOggPage,
    .peekBytes = kOggHeaderBytes + 255,
    .minLength = kOggHeaderBytes - 1,
    .boundedByBitrate = false,
    // The capture pattern, version and segment table together are specific enough; a page
    // that only starts in the last bytes written can be taken without waiting for the next.
    .verifyNextFrame = false,
    // A new listener starts at the beginning of the page that holds its start position.
    .syncBackward = true,
    .syncLandsOnSecond = false,
};

}  // namespace

FrameCheck checkOggPage(const uint8_t* bytes, size_t count, FrameHeader& header) {
    static constexpr char kCapture[4] = {'O', 'g', 'g', 'S'};
    const size_t compare = count < 4 ? count : 4;
    if (std::memcmp(bytes, kCapture, compare) != 0) {
        return FrameCheck::NotAFrame;
    }
    if (count < 6) {
        return FrameCheck::NeedMoreBytes;
    }
    if (bytes[4] != 0 || (bytes[5] & ~0x07) != 0) {
        return FrameCheck::NotAFrame;
    }
    if (count < kOggHeaderBytes) {
        return FrameCheck::NeedMoreBytes;
    }
    const size_t segments = bytes[26];
    if (count < kOggHeaderBytes + segments) {
        return FrameCheck::NeedMoreBytes;
    }
    uint32_t length = static_cast<uint32_t>(kOggHeaderBytes + segments);
    for (size_t i = 0; i < segments; ++i) {
        length += bytes[kOggHeaderBytes + i];
    }
    header.length = length;
    header.samples = 0;
    return FrameCheck::Frame;
}

const FrameSyncRule* frameSyncRuleFor(AudioFormat audioFormat) {
    switch (audioFormat) {
        case AudioFormat::AAC:
            return &kAdtsRule;
        case AudioFormat::MPEG:
            return &kMpegRule;
        case AudioFormat::Ogg:
            return &kOggRule;
        default:
            return nullptr;
    }
}
