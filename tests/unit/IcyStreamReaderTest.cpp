/*
 * Checks that `IcyStreamReader` splits an ICY stream back into its audio and its titles.
 * `interleave` builds the stream from deterministic audio and a list of metadata texts; each test
 * calls `reset` with the interval before any `feed`, and `Capture` gathers the output through the
 * sink's two callbacks. The cases cover read sizes on both sides of the interval, an interval of
 * zero, a length byte that cannot be a block length, and the title forms `extractTitle` accepts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/IcyStreamReader.h"

namespace {

// An upstream's ICY stream: `interval` audio bytes, then a metadata block, and so on. Block k
// carries blocks[k] (an empty string gives a zero length byte).
std::vector<uint8_t> interleave(const std::vector<uint8_t>& audio, size_t interval,
                                const std::vector<std::string>& blocks) {
    std::vector<uint8_t> out;
    size_t block = 0;
    // A last piece of audio shorter than the interval gets no metadata block after it.
    for (size_t offset = 0; offset < audio.size(); offset += interval) {
        const size_t take = std::min(interval, audio.size() - offset);
        out.insert(out.end(), audio.begin() + offset, audio.begin() + offset + take);
        if (take < interval) {
            break;
        }
        // Once the list runs out, each further block is empty and is written as a single zero
        // length byte.
        const std::string text = block < blocks.size() ? blocks[block++] : std::string();
        // The length byte counts 16-byte units, rounded up: a 20-byte text gives (20+15)/16 = 2
        // units, so it is padded with zeros to 32 bytes.
        const size_t units = (text.size() + 15) / 16;
        out.push_back(static_cast<uint8_t>(units));
        std::string padded = text;
        padded.resize(units * 16, '\0');
        out.insert(out.end(), padded.begin(), padded.end());
    }
    return out;
}

// A fixed-seed linear congruential generator whose middle bits make each byte, so every call with
// the same size gives the same bytes, and a shorter call gives a prefix of a longer one.
std::vector<uint8_t> testAudio(size_t size) {
    std::vector<uint8_t> audio(size);
    uint32_t x = 12345;
    for (auto& byte : audio) {
        x = x * 1103515245 + 12345;
        byte = static_cast<uint8_t>(x >> 16);
    }
    return audio;
}

// The sink's callbacks capture `this`, so a `Capture` must stay in place and outlive the sink it
// hands out.
struct Capture {
    std::vector<uint8_t> audio;
    std::vector<std::string> titles;
    IcyStreamReader::Sink sink() {
        IcyStreamReader::Sink s;
        s.onAudio = [this](const uint8_t* d, size_t n) { audio.insert(audio.end(), d, d + n); };
        s.onTitle = [this](const std::string& t) { titles.push_back(t); };
        return s;
    }
};

}  // namespace

// Whatever the read sizes, the audio comes out byte for byte and every title once: reads
// larger than the interval, blocks straddling reads, single bytes, zero length bytes.
TEST(IcyStreamReaderTest, AudioIsByteIdenticalForEveryReadPattern) {
    // With an interval of 1000, the 20000 audio bytes make 20 full pieces, each followed by a
    // block; only the first five blocks carry text and the other fifteen are zero length bytes.
    const auto audio = testAudio(20000);
    const std::vector<std::string> blocks = {"StreamTitle='First';", "",
                                             "StreamTitle='A much longer second title, spanning "
                                             "several sixteen-byte units of the block';",
                                             "", "StreamTitle='Third';StreamUrl='';"};
    const auto stream = interleave(audio, 1000, blocks);
    // 999, 1000 and 1001 put the read boundary just before, on and just after each length byte,
    // and 1 splits every block byte by byte.
    for (size_t readSize : {1u, 7u, 999u, 1000u, 1001u, 4096u, 65536u}) {
        SCOPED_TRACE(readSize);
        IcyStreamReader reader;
        reader.reset(1000);
        Capture capture;
        auto sink = capture.sink();
        for (size_t offset = 0; offset < stream.size(); offset += readSize) {
            const size_t n = std::min(readSize, stream.size() - offset);
            ASSERT_EQ(reader.feed(stream.data() + offset, n, sink), IcyStreamReader::Result::Ok);
        }
        EXPECT_EQ(capture.audio, audio);
        // Empty blocks produce no title, and from the last block only the StreamTitle field is
        // taken, without StreamUrl.
        EXPECT_EQ(capture.titles,
                  (std::vector<std::string>{"First",
                                            "A much longer second title, spanning several "
                                            "sixteen-byte units of the block",
                                            "Third"}));
    }
}

TEST(IcyStreamReaderTest, WithoutIntervalEveryByteIsAudio) {
    const auto audio = testAudio(5000);
    IcyStreamReader reader;
    // An interval of zero turns metadata off, so the whole input goes to `onAudio`.
    reader.reset(0);
    Capture capture;
    auto sink = capture.sink();
    ASSERT_EQ(reader.feed(audio.data(), audio.size(), sink), IcyStreamReader::Result::Ok);
    EXPECT_EQ(capture.audio, audio);
    EXPECT_TRUE(capture.titles.empty());
}

// A length byte of 0x80 or more is no block length: nothing after it reaches the ring.
TEST(IcyStreamReaderTest, NegativeLengthByteStopsTheStream) {
    auto stream = testAudio(1000);
    // The length byte read as signed is -128, and the reader reports that times 16, -2048; only
    // the 1000 bytes before it reach the sink.
    stream.push_back(0x80);
    const auto after = testAudio(500);
    stream.insert(stream.end(), after.begin(), after.end());
    IcyStreamReader reader;
    reader.reset(1000);
    Capture capture;
    auto sink = capture.sink();
    EXPECT_EQ(reader.feed(stream.data(), stream.size(), sink), IcyStreamReader::Result::BadLength);
    EXPECT_EQ(reader.badLength(), -2048);
    EXPECT_EQ(capture.audio.size(), 1000u);
}

TEST(IcyStreamReaderTest, TitleForms) {
    struct Case {
        std::string block;
        bool found;
        std::string title;
    };
    // The cases are a title padded with zeros and ended by "';", one without the ';', apostrophes
    // inside a title (which runs to the "';" before the next field), a block with no StreamTitle,
    // and an empty title, which still counts as found.
    const std::vector<Case> cases = {
        {std::string("StreamTitle='Song';\0\0\0\0\0\0\0\0\0\0\0\0", 32), true, "Song"},
        {std::string("StreamTitle='Song'\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32), true, "Song"},
        {"StreamTitle='Rock 'n' Roll';StreamUrl='x';", true, "Rock 'n' Roll"},
        {"StreamUrl='http://example.com/';", false, ""},
        {"StreamTitle='';", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        std::string title;
        EXPECT_EQ(IcyStreamReader::extractTitle(c.block, title), c.found);
        if (c.found) {
            EXPECT_EQ(title, c.title);
        }
    }
}
