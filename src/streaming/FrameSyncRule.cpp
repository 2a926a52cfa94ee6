#include "streaming/FrameSyncRule.h"

#include <cstring>

#include "streaming/AudioFormat.h"

namespace {

constexpr size_t kOggHeaderBytes = 27;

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

uint32_t maxFrameLength(int32_t kbps) {
    const auto units = static_cast<int64_t>(static_cast<double>(kbps) / 64.0);
    return static_cast<uint32_t>(units < 1 ? 1 : units) * 750U;
}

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

const FrameSyncRule* frameSyncRuleFor(int32_t audioFormat) {
    switch (audioFormat) {
        case AUDIO_FORMAT_OGG:
            return &kOggRule;
        default:
            return nullptr;
    }
}
