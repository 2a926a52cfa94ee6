#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "EncodedAudio.h"
#include "MpegFrames.h"
#include "audio/AudioFrameParser.h"
#include "audio/AudioFrameSearch.h"

namespace {

constexpr AudioFormat kAdts = AudioFormat::AAC;
constexpr AudioFormat kMpegTs = AudioFormat::MPEGTS;
constexpr AudioFormat kMpeg = AudioFormat::MPEG;
constexpr AudioFormat kOgg = AudioFormat::Ogg;

// n ADTS frames of the given length (LC, 44100 Hz, stereo).
std::vector<uint8_t> adtsFrames(size_t n, uint16_t length) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) {
        std::vector<uint8_t> frame(length, 0x00);
        frame[0] = 0xFF;
        frame[1] = 0xF1;
        frame[2] = 0x50;
        frame[3] = static_cast<uint8_t>(0x80 | ((length >> 11) & 3));
        frame[4] = static_cast<uint8_t>(length >> 3);
        frame[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
        frame[6] = 0xFC;
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// An exact-size heap copy, so that a read past the end is caught by the address sanitizer.
struct ExactBytes {
    explicit ExactBytes(const std::vector<uint8_t>& v)
        : size(v.size()), data(std::make_unique<uint8_t[]>(v.size())) {
        std::copy(v.begin(), v.end(), data.get());
    }
    std::span<const uint8_t> span() const { return {data.get(), size}; }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

TEST(FrameLengthBound, FollowsTheBitrate) {
    EXPECT_EQ(frameLengthBound(0), 750u);
    EXPECT_EQ(frameLengthBound(64), 750u);
    EXPECT_EQ(frameLengthBound(96), 750u);
    EXPECT_EQ(frameLengthBound(128), 1500u);
    EXPECT_EQ(frameLengthBound(320), 3750u);
    EXPECT_EQ(frameLengthBound(-5), 750u);
}

TEST(FrameSyncSearch, NothingFoundIsNotOffsetZero) {
    auto frames = mpegFrames(3);
    EXPECT_EQ(findMpegFrameSync(frames, 0), std::optional<size_t>(0));
    std::vector<uint8_t> silence(5000, 0x00);
    EXPECT_EQ(findMpegFrameSync(silence, 0), std::nullopt);
    EXPECT_EQ(findAdtsFrameSync(silence, 0, 128), std::nullopt);
    auto adts = adtsFrames(3, 300);
    EXPECT_EQ(findAdtsFrameSync(adts, 0, 128), std::optional<size_t>(0));
    // Out-of-range starts, tiny blocks and formats without frames find nothing.
    EXPECT_EQ(findMpegFrameSync(frames, frames.size()), std::nullopt);
    EXPECT_EQ(findMpegFrameSync(std::vector<uint8_t>{0xFF, 0xFB, 0x90, 0x00}, 0), std::nullopt);
    EXPECT_EQ(findAdtsFrameSync(std::vector<uint8_t>(adts.begin(), adts.begin() + 9), 0, 128),
              std::nullopt);
    EXPECT_EQ(findFrameSync(frames, 0, kOgg, 128), std::nullopt);
    EXPECT_EQ(findFrameSync(frames, 0, kMpegTs, 128), std::nullopt);
    EXPECT_EQ(findFrameSync(frames, 0, kMpeg, 128), std::optional<size_t>(0));
    EXPECT_EQ(findFrameSync(adts, 0, kAdts, 128), std::optional<size_t>(0));
}

TEST(FrameSyncSearch, FalseSyncIsSkipped) {
    // Junk with a header-like pattern whose "next frame" is not a header, then real frames.
    std::vector<uint8_t> junk(700, 0x11);
    junk[10] = 0xFF;
    junk[11] = 0xFB;
    junk[12] = 0x90;
    auto data = concat({junk, mpegFrames(3)});
    EXPECT_EQ(findMpegFrameSync(data, 0), std::optional<size_t>(700));
    EXPECT_EQ(findMpegFrameSync(data, 701), std::optional<size_t>(700 + 417));

    std::vector<uint8_t> adtsJunk(500, 0x22);
    const uint8_t fake[] = {0xFF, 0xF1, 0x50, 0x80, 0x25, 0x9F, 0xFC};  // claims 300 bytes
    std::copy(std::begin(fake), std::end(fake), adtsJunk.begin() + 20);
    auto adts = concat({adtsJunk, adtsFrames(3, 300)});
    EXPECT_EQ(findAdtsFrameSync(adts, 0, 128), std::optional<size_t>(500));
    // Frames at or above the bitrate's bound are not believed: 800 bytes at 64 kbps (bound
    // 750) are skipped, at 128 kbps (bound 1500) accepted.
    auto big = adtsFrames(3, 800);
    EXPECT_EQ(findAdtsFrameSync(big, 0, 64), std::nullopt);
    EXPECT_EQ(findAdtsFrameSync(big, 0, 128), std::optional<size_t>(0));
}

TEST(FrameSyncSearch, ChanceHeaderPointingAtARealFrameIsSkipped) {
    // Inside audio data, a header-like pattern of another MPEG version whose length lands
    // exactly on a real frame: the pair disagrees on version and sample rate.
    const uint8_t fake[] = {0xFF, 0xF3, 0x40, 0xC0};  // MPEG-2 layer III, 32 kbps, 22050 Hz
    const size_t length = mpegFrameLength(fake);
    ASSERT_GT(length, 20u);
    std::vector<uint8_t> junk(30 + length, 0x11);
    std::copy(std::begin(fake), std::end(fake), junk.begin() + 30);
    auto data = concat({junk, mpegFrames(3)});
    EXPECT_EQ(findMpegFrameSync(data, 0), std::optional<size_t>(junk.size()));

    // The same for ADTS: a mono 22050 Hz header before stereo 44100 Hz frames.
    auto real = adtsFrames(3, 300);
    std::vector<uint8_t> adtsJunk(40 + 300, 0x22);
    std::copy(real.begin(), real.begin() + 7, adtsJunk.begin() + 40);
    adtsJunk[42] = static_cast<uint8_t>((adtsJunk[42] & 0xC3) | (7 << 2));  // 22050 Hz
    adtsJunk[43] = static_cast<uint8_t>((adtsJunk[43] & 0x3F) | 0x40);      // one channel
    ASSERT_EQ(adtsFrameLength(&adtsJunk[40]), 300);
    auto adts = concat({adtsJunk, real});
    EXPECT_EQ(findAdtsFrameSync(adts, 0, 128), std::optional<size_t>(adtsJunk.size()));
}

TEST(FrameSyncSearch, FrameRunningToTheEndCounts) {
    // The only header's frame runs past the end of the data: it counts (the next bytes have not
    // arrived yet). Likewise when the next header is cut short.
    auto one = mpegFrames(1);
    std::vector<uint8_t> prefix(50, 0x00);
    auto cut = concat({prefix, std::vector<uint8_t>(one.begin(), one.begin() + 200)});
    EXPECT_EQ(findMpegFrameSync(cut, 0), std::optional<size_t>(50));
    auto two = mpegFrames(2);
    two.resize(417 + 2);
    EXPECT_EQ(findMpegFrameSync(two, 0), std::optional<size_t>(0));
    auto adts = adtsFrames(1, 300);
    adts.resize(100);
    EXPECT_EQ(findAdtsFrameSync(adts, 0, 128), std::optional<size_t>(0));
}

TEST(FrameSyncSearch, HeaderSplitAcrossTheRingsWrap) {
    // The readable bytes of a ring: its block's tail, then its head. The sync word lies in the
    // last two bytes of the tail, the rest of the header at the start of the head.
    auto frames = mpegFrames(3);
    std::vector<uint8_t> junk(100, 0x00);
    auto stream = concat({junk, frames});
    std::vector<uint8_t> tail(stream.begin(), stream.begin() + 102);
    std::vector<uint8_t> head(stream.begin() + 102, stream.end());
    WrappedBytes wrapped(tail, head);
    EXPECT_EQ(wrapped.size(), stream.size());
    EXPECT_EQ(findMpegFrameSync(wrapped, 0), std::optional<size_t>(100));
    EXPECT_EQ(findFrameSync(wrapped, 0, kMpeg, 128), std::optional<size_t>(100));

    auto adts = concat({junk, adtsFrames(3, 300)});
    for (size_t split : {101, 103, 106, 400, 401}) {
        SCOPED_TRACE(split);
        std::vector<uint8_t> a(adts.begin(), adts.begin() + split);
        std::vector<uint8_t> b(adts.begin() + split, adts.end());
        EXPECT_EQ(findAdtsFrameSync(WrappedBytes(a, b), 0, 128), std::optional<size_t>(100));
    }
    uint8_t out[8] = {};
    EXPECT_EQ(wrapped.copy(100, out, 4), 4u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[2], 0x90);
    EXPECT_EQ(wrapped.copy(wrapped.size() - 2, out, 8), 2u);
}

TEST(FrameSyncSearch, ScansStayInsideTheBytesGiven) {
    // A header whose bytes would continue past the end is not read; the sanitizer build turns
    // any read beyond these exact-size blocks into a failure.
    for (size_t n = 0; n < 12; ++n) {
        std::vector<uint8_t> v(n, 0xFF);
        ExactBytes exact(v);
        SCOPED_TRACE(n);
        EXPECT_EQ(findMpegFrameSync(exact.span(), 0), std::nullopt);
        EXPECT_EQ(findAdtsFrameSync(exact.span(), 0, 128), std::nullopt);
    }
    auto frames = mpegFrames(2);
    frames.resize(417 + 3);  // next header cut one byte short
    ExactBytes exact(frames);
    EXPECT_EQ(findMpegFrameSync(exact.span(), 1), std::nullopt);
    EXPECT_EQ(findMpegFrameSync(exact.span(), 0), std::optional<size_t>(0));
}

TEST(FrameSyncSearch, FindsRealFrameBoundaries) {
    EncodedAudio audio;
    auto mp3 = audio.mp3();
    std::vector<size_t> frames;
    for (size_t pos = 0; pos + 4 <= mp3.size(); pos += mpegFrameLength(&mp3[pos])) {
        ASSERT_NE(mpegFrameLength(&mp3[pos]), 0);
        frames.push_back(pos);
    }
    for (size_t start : {0, 1, 1000, 5555, 20000}) {
        auto next = std::lower_bound(frames.begin(), frames.end(), start);
        ASSERT_NE(next, frames.end()) << "encoded audio too short: " << mp3.size();
        EXPECT_EQ(findMpegFrameSync(mp3, start), std::optional<size_t>(*next)) << start;
    }
    auto aac = audio.adts();
    std::vector<size_t> adtsOffsets;
    for (size_t pos = 0; pos + 7 <= aac.size(); pos += adtsFrameLength(&aac[pos])) {
        ASSERT_NE(adtsFrameLength(&aac[pos]), 0);
        adtsOffsets.push_back(pos);
    }
    for (size_t start : {1, 1000, 5555, 20000}) {
        auto next = std::lower_bound(adtsOffsets.begin(), adtsOffsets.end(), start);
        ASSERT_NE(next, adtsOffsets.end()) << "encoded audio too short: " << aac.size();
        EXPECT_EQ(findAdtsFrameSync(aac, start, 96), std::optional<size_t>(*next)) << start;
    }
}

struct ProbeOutputs {
    uint32_t samplerate = 1, inputSamplerate = 2, kbps = 3;
};

// The probe's values over the caller's defaults in out, as a source applies them.
CodecKind probe(const std::vector<uint8_t>& bytes, AudioFormat format, ProbeOutputs& out) {
    ExactBytes exact(bytes);
    const CodecProbe found = probeCodec(exact.span(), format);
    out.samplerate = found.samplerate.value_or(out.samplerate);
    out.inputSamplerate = found.inputSamplerate.value_or(out.inputSamplerate);
    out.kbps = found.kbps.value_or(out.kbps);
    return found.codec;
}

TEST(ProbeCodec, RealEncodings) {
    EncodedAudio audio;
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        AudioFormat format;
        CodecKind codec;
        uint32_t samplerate, inputSamplerate;
    };
    Row rows[] = {
        {"mp3 44100", audio.mp3(44100, 2, 128), kMpeg, CodecKind::MP3, 44100, 44100},
        {"mp3 22050", audio.mp3(22050, 1, 64), kMpeg, CodecKind::MP3, 22050, 22050},
        {"mp2 44100", audio.mp2(), kMpeg, CodecKind::MP2, 44100, 44100},
        {"aac 44100 stereo", audio.adts(44100, 2), kAdts, CodecKind::AACLC, 44100, 44100},
        {"aac 22050 stereo", audio.adts(22050, 2), kAdts, CodecKind::HEAACv1, 44100, 22050},
        {"aac 22050 mono", audio.adts(22050, 1), kAdts, CodecKind::HEAACv2, 44100, 22050},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        ProbeOutputs out;
        EXPECT_EQ(probe(r.bytes, r.format, out), r.codec);
        if (r.samplerate != 0) {
            EXPECT_EQ(out.samplerate, r.samplerate);
            EXPECT_EQ(out.inputSamplerate, r.inputSamplerate);
        }
        if (r.codec == CodecKind::MP3 || r.codec == CodecKind::MP2) {
            // The second frame's bitrate (lame's first frame is its "Info" frame).
            EXPECT_EQ(out.kbps, r.name[2] == '2' ? 192u : (r.samplerate == 22050 ? 64u : 128u));
        }
        if (r.format == kAdts) {
            EXPECT_NE(out.kbps, 0u);
            EXPECT_EQ(out.kbps & (out.kbps - 1), 0u) << out.kbps;  // a power of two
        }
    }
}

TEST(ProbeCodec, EdgeCases) {
    ProbeOutputs out;
    // Fewer than 800 bytes: not known yet, outputs untouched.
    EXPECT_EQ(probe(mpegFrames(3), kMpeg, out), CodecKind::MP3);  // 1251 bytes: known
    out = {};
    out.samplerate = 7;
    auto short799 = mpegFrames(2);
    short799.resize(799);
    EXPECT_EQ(probe(short799, kMpeg, out), CodecKind::Uninitialized);
    EXPECT_EQ(out.samplerate, 7u);
    // ADTS must start at byte 0.
    auto adts = concat({std::vector<uint8_t>(1, 0x00), adtsFrames(5, 300)});
    EXPECT_EQ(probe(adts, kAdts, out), CodecKind::Unknown);
    // ADTS with a non-LC object type (Main) is unknown; other formats are unknown.
    auto main = adtsFrames(5, 300);
    main[2] = 0x10;  // profile 0: Main, 44100 Hz
    EXPECT_EQ(probe(main, kAdts, out), CodecKind::Unknown);
    EXPECT_EQ(probe(mpegFrames(3), kOgg, out), CodecKind::Unknown);
    EXPECT_EQ(probe(mpegFrames(3), kMpegTs, out), CodecKind::Unknown);
    // A header-like pattern in the last bytes of the region is not read past the region's end.
    std::vector<uint8_t> tailSync(800, 0x00);
    tailSync[797] = 0xFF;
    tailSync[798] = 0xFB;
    tailSync[799] = 0x90;
    EXPECT_EQ(probe(tailSync, kMpeg, out), CodecKind::Unknown);
    // Free format: a valid header without length or bitrate; the bitrate output is kept.
    std::vector<uint8_t> free(900, 0x00);
    free[0] = 0xFF;
    free[1] = 0xFB;
    free[2] = 0x00;
    out = {};
    out.kbps = 99;
    EXPECT_EQ(probe(free, kMpeg, out), CodecKind::MP3);
    EXPECT_EQ(out.kbps, 99u);
    EXPECT_EQ(out.samplerate, 44100u);
    // A false sync whose next "frame" is junk is passed over for the real stream behind it.
    std::vector<uint8_t> junk(600, 0x11);
    junk[5] = 0xFF;
    junk[6] = 0xF3;  // MPEG 2 Layer III
    junk[7] = 0x80;
    out = {};
    EXPECT_EQ(probe(concat({junk, mpegFrames(4)}), kMpeg, out), CodecKind::MP3);
    EXPECT_EQ(out.samplerate, 44100u);
    EXPECT_EQ(out.kbps, 128u);
}

// A value the bytes did not give is left out, so the source keeps its default quietly; a zero
// an ADTS header does give is kept, so the source warns that it is invalid.
TEST(ProbeCodec, LeavesOutOnlyWhatTheBytesDoNotGive) {
    auto short799 = mpegFrames(2);
    short799.resize(799);
    const CodecProbe early = probeCodec(short799, kMpeg);
    EXPECT_EQ(early.codec, CodecKind::Uninitialized);
    EXPECT_FALSE(early.samplerate || early.inputSamplerate || early.kbps);

    std::vector<uint8_t> free(900, 0x00);
    free[0] = 0xFF;
    free[1] = 0xFB;
    free[2] = 0x00;
    const CodecProbe freeFormat = probeCodec(free, kMpeg);
    EXPECT_EQ(freeFormat.samplerate, std::optional<uint32_t>(44100));
    EXPECT_FALSE(freeFormat.kbps.has_value());

    auto reserved = adtsFrames(5, 300);
    reserved[2] = 0x74;  // LC, sampling-frequency index 13: no rate
    const CodecProbe adts = probeCodec(reserved, kAdts);
    EXPECT_EQ(adts.samplerate, std::optional<uint32_t>(0));
    EXPECT_EQ(adts.inputSamplerate, std::optional<uint32_t>(0));
    EXPECT_EQ(adts.kbps, std::optional<uint32_t>(0));
}

}  // namespace
