#include <gtest/gtest.h>

#include <cstring>

#include "EncodedAudio.h"
#include "audio/AudioFrameParser.h"

namespace {

TEST(MpegHeader, TableOfHeaders) {
    struct Row {
        uint8_t b0, b1, b2;
        bool valid;
        uint8_t version, layer;
        uint32_t samplerate;
        uint16_t bitrate, samples, length;
    };
    const Row rows[] = {
        // MPEG 1 Layer III 128 kbps 44100 Hz, without and with padding.
        {0xFF, 0xFB, 0x90, true, 1, 3, 44100, 128, 1152, 417},
        {0xFF, 0xFB, 0x92, true, 1, 3, 44100, 128, 1152, 418},
        // 320 kbps 48000 Hz; 32 kbps 32000 Hz.
        {0xFF, 0xFB, 0xE4, true, 1, 3, 48000, 320, 1152, 960},
        {0xFF, 0xFB, 0x18, true, 1, 3, 32000, 32, 1152, 144},
        // MPEG 1 Layer II 192 kbps 44100 Hz (protected: b1 bit 0 clear).
        {0xFF, 0xFC, 0xA0, true, 1, 2, 44100, 192, 1152, 626},
        // MPEG 1 Layer I: 32 kbps 44100 Hz is 8 whole slots of 4 bytes; with padding 9.
        {0xFF, 0xFF, 0x10, true, 1, 1, 44100, 32, 384, 32},
        {0xFF, 0xFF, 0x12, true, 1, 1, 44100, 32, 384, 36},
        {0xFF, 0xFF, 0x94, true, 1, 1, 48000, 288, 384, 288},
        // MPEG 2 Layer III 64 kbps 22050 Hz; MPEG 2.5 Layer III 8 kbps 8000 Hz.
        {0xFF, 0xF3, 0x80, true, 2, 3, 22050, 64, 576, 208},
        {0xFF, 0xE3, 0x18, true, 25, 3, 8000, 8, 576, 72},
        // MPEG 2 Layer II 160 kbps 16000 Hz.
        {0xFF, 0xF5, 0xE8, true, 2, 2, 16000, 160, 1152, 1440},
        // Free format parses but has no length; a reserved samplerate likewise.
        {0xFF, 0xFB, 0x00, true, 1, 3, 44100, 0, 1152, 0},
        {0xFF, 0xFB, 0x9C, true, 1, 3, 0, 128, 1152, 0},
        // Invalid: bitrate index 15, reserved version, reserved layer, no sync.
        {0xFF, 0xFB, 0xF0, false, 0, 0, 0, 0, 1152, 0},
        {0xFF, 0xEB, 0x90, false, 0, 0, 0, 0, 0, 0},
        {0xFF, 0xF9, 0x90, false, 0, 0, 0, 0, 0, 0},
        {0xFE, 0xFB, 0x90, false, 0, 0, 0, 0, 1152, 0},
        {0xFF, 0xDB, 0x90, false, 0, 0, 0, 0, 1152, 0},
    };
    for (const Row& r : rows) {
        const uint8_t h[4] = {r.b0, r.b1, r.b2, 0xC4};
        SCOPED_TRACE(::testing::Message()
                     << std::hex << int(r.b0) << " " << int(r.b1) << " " << int(r.b2));
        const std::optional<MpegFrameHeader> parsed = parseMpegHeader(h);
        EXPECT_EQ(parsed.has_value(), r.valid);
        if (parsed) {
            EXPECT_EQ(parsed->version, r.version);
            EXPECT_EQ(parsed->layer, r.layer);
            EXPECT_EQ(parsed->samplerate, r.samplerate);
            EXPECT_EQ(parsed->bitrate, r.bitrate);
            EXPECT_EQ(parsed->samples, r.samples);
            EXPECT_EQ(parsed->length, r.length);
        }
        EXPECT_EQ(mpegFrameLength(h), r.length);
        EXPECT_EQ(mpegSamplesPerFrame(h), r.samples);
        EXPECT_EQ(readMpegHeader(h).has_value(), r.valid);
        EXPECT_FALSE(readMpegHeader(std::span<const uint8_t>(h, 3)).has_value());
    }
}

TEST(AdtsHeader, TableOfHeaders) {
    struct Row {
        uint8_t bytes[7];
        bool valid;
        uint8_t objectType;
        uint32_t samplerate;
        uint8_t channels;
        uint16_t length;
    };
    const Row rows[] = {
        // LC, 44100 Hz, stereo, 371 bytes; the protection-absent and version bits are free.
        {{0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, true, 2, 44100, 2, 371},
        {{0xFF, 0xF9, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, true, 2, 44100, 2, 371},
        {{0xFF, 0xF0, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, true, 2, 44100, 2, 371},
        // Main profile, 22050 Hz, mono, maximum length 8191.
        {{0xFF, 0xF1, 0x1C, 0x43, 0xFF, 0xFF, 0xFC}, true, 1, 22050, 1, 8191},
        // Channel configuration 7 (bit in byte 2 and two bits in byte 3), 48000 Hz.
        {{0xFF, 0xF1, 0x4D, 0xC0, 0x10, 0x00, 0x00}, true, 2, 48000, 7, 128},
        // Sampling-frequency index 13 parses with samplerate 0.
        {{0xFF, 0xF1, 0x74, 0x80, 0x2E, 0x7F, 0xFC}, true, 2, 0, 2, 371},
        // Layer bits set, no sync.
        {{0xFF, 0xF3, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, false, 0, 0, 0, 0},
        {{0xFF, 0xE1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, false, 0, 0, 0, 0},
        {{0xFE, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, false, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(r.bytes[1]) << " " << int(r.bytes[2]));
        uint8_t objectType = 0, channels = 0;
        uint32_t samplerate = 0;
        EXPECT_EQ(parseAdtsHeader(r.bytes, &objectType, &samplerate, &channels), r.valid);
        EXPECT_EQ(objectType, r.objectType);
        EXPECT_EQ(samplerate, r.samplerate);
        EXPECT_EQ(channels, r.channels);
        EXPECT_EQ(adtsFrameLength(r.bytes), r.length);
        auto h = readAdtsHeader(r.bytes);
        ASSERT_EQ(h.has_value(), r.valid);
        if (h) {
            EXPECT_EQ(h->length, r.length);
        }
        EXPECT_FALSE(readAdtsHeader(std::span<const uint8_t>(r.bytes, 6)).has_value());
    }
}

// Follows the frame lengths from the first byte; returns the offsets of the frames and where
// the walk stopped.
template <typename LengthAt>
std::vector<size_t> walkFrames(const std::vector<uint8_t>& data, size_t headerBytes,
                               LengthAt lengthAt, size_t& end) {
    std::vector<size_t> offsets;
    size_t pos = 0;
    while (pos + headerBytes <= data.size()) {
        size_t length = lengthAt(data.data() + pos);
        if (length == 0) {
            break;
        }
        offsets.push_back(pos);
        pos += length;
    }
    end = pos;
    return offsets;
}

TEST(MpegHeader, FrameLengthsChainThroughRealEncodings) {
    EncodedAudio audio;
    struct Encoding {
        const char* name;
        std::vector<uint8_t> bytes;
        uint8_t version, layer;
        uint32_t samplerate;
        uint16_t samples;
    };
    Encoding encodings[] = {
        {"mp3 128k 44100", audio.mp3(44100, 2, 128), 1, 3, 44100, 1152},
        {"mp3 320k 48000", audio.mp3(48000, 2, 320), 1, 3, 48000, 1152},
        {"mp3 64k 22050 (MPEG 2)", audio.mp3(22050, 1, 64), 2, 3, 22050, 576},
        {"mp3 16k 8000 (MPEG 2.5)", audio.mp3(8000, 1, 16), 25, 3, 8000, 576},
        {"mp2 192k 44100", audio.mp2(), 1, 2, 44100, 1152},
    };
    for (const auto& e : encodings) {
        SCOPED_TRACE(e.name);
        ASSERT_GT(e.bytes.size(), 4000u);
        size_t end = 0;
        auto frames = walkFrames(e.bytes, kMpegHeaderBytes, mpegFrameLength, end);
        // Every byte of the file is in a frame (lame's first frame is its "Info" frame).
        EXPECT_EQ(end, e.bytes.size());
        EXPECT_GT(frames.size(), 20u);
        for (size_t offset : frames) {
            auto h = readMpegHeader(std::span(e.bytes).subspan(offset));
            ASSERT_TRUE(h);
            EXPECT_EQ(h->version, e.version);
            EXPECT_EQ(h->layer, e.layer);
            EXPECT_EQ(h->samplerate, e.samplerate);
            EXPECT_EQ(h->samples, e.samples);
        }
    }
}

TEST(AdtsHeader, FrameLengthsChainThroughRealEncodings) {
    EncodedAudio audio;
    for (auto [rate, channels] : {std::pair{44100, 2}, {22050, 1}, {48000, 2}}) {
        SCOPED_TRACE(rate);
        auto bytes = audio.adts(rate, channels);
        size_t end = 0;
        auto frames = walkFrames(bytes, kAdtsHeaderBytes, adtsFrameLength, end);
        EXPECT_EQ(end, bytes.size());
        EXPECT_GT(frames.size(), 40u);
        for (size_t offset : frames) {
            auto h = readAdtsHeader(std::span(bytes).subspan(offset));
            ASSERT_TRUE(h);
            EXPECT_EQ(h->objectType, 2);
            EXPECT_EQ(h->samplerate, static_cast<uint32_t>(rate));
            EXPECT_EQ(h->channels, channels);
        }
    }
}

}  // namespace
