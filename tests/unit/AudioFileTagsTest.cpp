/*
 * Checks that audioRegionBetweenTags returns the offset and length of the audio between the
 * leading ID3v2 tags and the trailing APEv2 and ID3v1 tags. Helpers build tags and frame-like
 * filler by hand, and each case gives the region it expects.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/AudioFileTags.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Frame-like bytes that hold no tag magic.
Bytes audio(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        // Every fourth byte is 0xff and the rest are 0x40 plus i mod 7, so no "ID3", "TAG" or
        // "APETAGEX" magic can turn up in the filler.
        out[i] = static_cast<uint8_t>(i % 4 == 0 ? 0xff : 0x40 + i % 7);
    }
    return out;
}

// An ID3v2 tag with a body of `body` bytes (and a footer when asked, as v2.4 allows).
Bytes id3v2(uint32_t body, uint8_t major = 3, bool footer = false) {
    Bytes tag = text("ID3") + Bytes{major, 0, static_cast<uint8_t>(footer ? 0x10 : 0)};
    // The body size goes out as four 7-bit groups, high group first (syncsafe). A body of 1000
    // gives 0, 0, 7, 0x68, and with the 10-byte header the tag spans 1010 bytes.
    for (int shift = 21; shift >= 0; shift -= 7) {
        tag.push_back(static_cast<uint8_t>(body >> shift & 0x7f));
    }
    tag = tag + Bytes(body, 0x41);
    if (footer) {
        // The 10-byte footer is why the v2.4 case expects offset 10 + 100 + 10 = 120.
        tag = tag + text("3DI") + Bytes(7, 0);
    }
    return tag;
}

Bytes id3v1() {
    return text("TAG") + Bytes(125, 0x20);
}

Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// An APEv2 tag with `items` bytes of items, its footer, and its header when asked.
Bytes ape(uint32_t items, bool header) {
    const uint32_t flags = header ? 0x80000000u : 0;
    const Bytes block =
        text("APETAGEX") + le32(2000) + le32(items + 32) + le32(1) + le32(flags) + Bytes(8, 0);
    return (header ? block : Bytes{}) + Bytes(items, 0x61) + block;
}

struct Case {
    const char* name;
    Bytes file;
    uint64_t offset;
    uint64_t length;
};

TEST(AudioFileTags, OnlyTheAudioBetweenTheTagsLoops) {
    const Bytes a = audio(5000);
    Bytes badSize = id3v2(20);
    // The high bit of a size byte makes the size not syncsafe.
    badSize[7] = 0x80;  // not syncsafe: no tag
    Bytes tooLong = id3v2(20);
    // The low size byte becomes 127, more than the 20 body bytes present.
    tooLong[9] = 0x7f;  // runs past the end of the file
    // Stacked tags add up: the two-tag case gives 10 + 40 + 10 + 10 = 70.
    const Case cases[] = {
        {"plain", a, 0, 5000},
        {"id3v2", id3v2(1000) + a, 1010, 5000},
        {"two id3v2", id3v2(40, 4) + id3v2(10, 2) + a, 70, 5000},
        {"id3v2.4 with footer", id3v2(100, 4, true) + a, 120, 5000},
        {"id3v1", a + id3v1(), 0, 5000},
        {"ape and id3v1", id3v2(30) + a + ape(200, true) + id3v1(), 40, 5000},
        {"ape without header", a + ape(64, false), 0, 5000},
        {"not syncsafe", badSize + a, 0, badSize.size() + 5000},
        {"tag longer than the file", tooLong, 0, tooLong.size()},
        {"ogg keeps its end", id3v2(10) + text("OggS") + a + id3v1(), 20, 4 + 5000 + 128},
        {"tags only", id3v2(10) + id3v1(), 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AudioRegion region = audioRegionBetweenTags(c.file.data(), c.file.size());
        EXPECT_EQ(region.offset, c.offset);
        EXPECT_EQ(region.length, c.length);
    }
}

}  // namespace
