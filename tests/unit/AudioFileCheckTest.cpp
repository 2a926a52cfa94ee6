// Whether a whole file (an ad) is audio of a mount's format: frames of that format from the
// first byte to the last, between the tags around them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "MpegFrames.h"
#include "audio/AudioFileCheck.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// bytes without its last n.
Bytes cut(Bytes bytes, std::size_t n) {
    bytes.resize(bytes.size() - n);
    return bytes;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// AAC-LC ADTS frames, 44.1 kHz stereo, without CRC, of `length` bytes each.
Bytes adtsFrames(std::size_t count, uint16_t length = 300) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes frame(length, 0x21);
        frame[0] = 0xFF;
        frame[1] = 0xF1;
        frame[2] = 0x50;
        frame[3] = static_cast<uint8_t>(0x80 | (length >> 11));
        frame[4] = static_cast<uint8_t>(length >> 3);
        frame[5] = static_cast<uint8_t>((length & 7) << 5 | 0x1F);
        frame[6] = 0xFC;
        out = out + frame;
    }
    return out;
}

// Ogg pages of one 200-byte segment each.
Bytes oggPages(std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes page = text("OggS");
        page.resize(26, 0);
        page.push_back(1);    // one lacing value
        page.push_back(200);  // of 200 bytes
        page.resize(page.size() + 200, 0x42);
        out = out + page;
    }
    return out;
}

Bytes id3v2Tag() {
    // "ID3", version 4.0, no flags, a syncsafe size of 20, then 20 bytes of body.
    Bytes tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
    tag.resize(tag.size() + 20, 0);
    return tag;
}

Bytes id3v1Tag() {
    Bytes tag = text("TAG");
    tag.resize(128, ' ');
    return tag;
}

Bytes noise(std::size_t size) {
    std::mt19937 random(7);
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<uint8_t>(random());
    }
    return out;
}

}  // namespace

TEST(AudioFileCheck, OnlyWholeFramesOfTheFormatFromEndToEndAreAudio) {
    const Bytes html = text("<html><head><title>Ad</title></head><body>Buy now</body></html>\n");
    const Bytes mp3 = mpegFrames(20, 0x55);
    struct Case {
        const char* name;
        Bytes file;
        bool mpeg, aac, ogg;
    };
    const Case cases[] = {
        {"mpeg frames", mp3, true, false, false},
        {"mpeg frames between tags", id3v2Tag() + mp3 + id3v1Tag(), true, false, false},
        {"mpeg frames cut in the last", cut(mp3, 100), false, false, false},
        {"mpeg frames then text", mp3 + html, false, false, false},
        {"text then mpeg frames", html + mp3, false, false, false},
        {"adts frames", adtsFrames(30), false, true, false},
        {"adts frames cut", cut(adtsFrames(30), 1), false, false, false},
        {"ogg pages", oggPages(10), false, false, true},
        {"ogg pages cut", cut(oggPages(10), 50), false, false, false},
        {"html", html, false, false, false},
        {"noise", noise(1 << 20), false, false, false},
        {"empty", {}, false, false, false},
        {"only tags", id3v2Tag() + id3v1Tag(), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(holdsWholeFrames(c.file, AudioFormat::MPEG), c.mpeg);
        EXPECT_EQ(holdsWholeFrames(c.file, AudioFormat::AAC), c.aac);
        EXPECT_EQ(holdsWholeFrames(c.file, AudioFormat::Ogg), c.ogg);
        EXPECT_FALSE(holdsWholeFrames(c.file, AudioFormat::MPEGTS));
    }
}
