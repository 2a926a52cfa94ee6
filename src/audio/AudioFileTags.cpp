#include "audio/AudioFileTags.h"

#include <cstring>

namespace {

constexpr uint64_t kId3v2HeaderBytes = 10;
constexpr uint64_t kId3v1Bytes = 128;
constexpr uint64_t kApeFooterBytes = 32;

bool startsWith(const uint8_t* data, uint64_t size, const char* magic, uint64_t length) {
    return size >= length && std::memcmp(data, magic, length) == 0;
}

uint32_t littleEndian32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The whole length of an ID3v2 tag at data (header, body and footer), or 0 when there is none
// or it runs past the end.
uint64_t id3v2Length(const uint8_t* data, uint64_t size) {
    if (!startsWith(data, size, "ID3", 3) || size < kId3v2HeaderBytes || data[3] == 0xff ||
        data[4] == 0xff) {
        return 0;
    }
    uint64_t body = 0;
    for (int i = 6; i < 10; ++i) {
        if (data[i] & 0x80) {
            return 0;  // not a syncsafe size: no tag
        }
        body = body << 7 | data[i];
    }
    const bool footer = (data[5] & 0x10) != 0;
    const uint64_t length = kId3v2HeaderBytes + body + (footer ? kId3v2HeaderBytes : 0);
    return length <= size ? length : 0;
}

// The length of the APEv2 tag that ends at data + size (its footer last), or 0.
uint64_t apeTagLengthBefore(const uint8_t* data, uint64_t size) {
    if (size < kApeFooterBytes) {
        return 0;
    }
    const uint8_t* footer = data + size - kApeFooterBytes;
    if (std::memcmp(footer, "APETAGEX", 8) != 0) {
        return 0;
    }
    // The size counts the items and the footer; a header of the same size may come first.
    const uint64_t tagSize = littleEndian32(footer + 12);
    const bool header = (littleEndian32(footer + 20) & 0x80000000u) != 0;
    const uint64_t length = tagSize + (header ? kApeFooterBytes : 0);
    return tagSize >= kApeFooterBytes && length <= size ? length : 0;
}

}  // namespace

AudioRegion audioRegionBetweenTags(const uint8_t* data, uint64_t size) {
    AudioRegion region{0, size};
    // Some taggers leave more than one.
    while (const uint64_t tag = id3v2Length(data + region.offset, region.length)) {
        region.offset += tag;
        region.length -= tag;
    }
    const uint8_t* audio = data + region.offset;
    if (startsWith(audio, region.length, "OggS", 4)) {
        return region;
    }
    while (true) {
        if (region.length >= kId3v1Bytes &&
            std::memcmp(audio + region.length - kId3v1Bytes, "TAG", 3) == 0) {
            region.length -= kId3v1Bytes;
        } else if (const uint64_t ape = apeTagLengthBefore(audio, region.length)) {
            region.length -= ape;
        } else {
            break;
        }
    }
    return region;
}
