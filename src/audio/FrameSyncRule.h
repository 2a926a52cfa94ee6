#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/AudioFormat.h"

// How the audio ring recognises frame starts in a byte stream. A rule judges one stream
// position by looking at the bytes that start there; the ring's searches walk positions and
// ask the rule, so one set of search code serves MPEG audio, ADTS and Ogg pages (and test
// formats).

struct FrameHeader {
    uint32_t length = 0;   // whole frame (or page) in bytes, header included
    uint32_t samples = 0;  // samples per frame, 0 when the format does not say
    uint32_t stream = 0;   // header bits that stay the same from frame to frame of one stream
};

enum class FrameCheck {
    NotAFrame,      // no frame starts here
    NeedMoreBytes,  // the bytes given end before the header does
    Frame,          // a frame starts here; the header was filled in
};

// Judges the position whose bytes start at bytes[0]; count is how many bytes are given (never
// more than the rule's peekBytes, fewer near the live edge).
using FrameCheckFunction = FrameCheck (*)(const uint8_t* bytes, size_t count, FrameHeader& header);

// Most bytes any rule may ask to see at one position.
constexpr uint32_t kMaxFramePeekBytes = 512;

struct FrameSyncRule {
    FrameCheckFunction check = nullptr;
    uint32_t peekBytes = 0;          // bytes check() needs at most; <= kMaxFramePeekBytes
    uint32_t minLength = 0;          // a search accepts only frames longer than this
    bool boundedByBitrate = false;   // ... and shorter than frameLengthBound(kbps)
    bool verifyNextFrame = true;     // a search accepts a frame only if the next one checks too
    bool syncBackward = false;       // syncToFrame backs up to the frame holding the position
    bool syncLandsOnSecond = false;  // syncToFrame starts on the second frame of a checked pair
};

// The rule for a format, or nullptr when the ring cannot find frames of it.
const FrameSyncRule* frameSyncRuleFor(AudioFormat audioFormat);

// An Ogg page: "OggS", stream structure version 0, a header-type byte below 8, and the segment
// table; the length is the header, the table and the lacing values' sum.
FrameCheck checkOggPage(const uint8_t* bytes, size_t count, FrameHeader& header);
