#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "EncodedAudio.h"
#include "audio/AudioFormat.h"
#include "audio/AudioFrameParser.h"
#include "audio/FrameSyncRule.h"
#include "audio/MemoryMappedStreamAudioBuffer.h"
#include "audio/ReaderStartMode.h"
#include "audio/StreamAudioBuffer.h"
#include "audio/StreamAudioBufferReader.h"

namespace {

// Test stream of numbered frames of varying size: A5 5A, 16-bit length, 32-bit number, then
// a payload derived from the number whose bytes stay below 0x40, so the sync bytes can only
// appear at a frame start and any splice shows as a payload or header mismatch.
constexpr uint8_t kSync0 = 0xA5;
constexpr uint8_t kSync1 = 0x5A;
constexpr uint32_t kHeaderBytes = 8;

uint32_t frameSize(uint32_t number) {
    return 40 + (number % 13) * 7;
}

uint8_t payloadByte(uint32_t number, uint32_t index) {
    return static_cast<uint8_t>((number * 7 + index) & 0x3F);
}

void appendFrame(std::vector<uint8_t>& out, uint32_t number) {
    const uint32_t size = frameSize(number);
    out.push_back(kSync0);
    out.push_back(kSync1);
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(number >> shift));
    }
    for (uint32_t i = kHeaderBytes; i < size; ++i) {
        out.push_back(payloadByte(number, i));
    }
}

// frames [first, first + count)
std::vector<uint8_t> makeFrames(uint32_t first, uint32_t count) {
    std::vector<uint8_t> out;
    for (uint32_t n = first; n < first + count; ++n) {
        appendFrame(out, n);
    }
    return out;
}

FrameCheck checkTestFrame(const uint8_t* bytes, size_t count, FrameHeader& header) {
    if (bytes[0] != kSync0) {
        return FrameCheck::NotAFrame;
    }
    if (count < 2) {
        return FrameCheck::NeedMoreBytes;
    }
    if (bytes[1] != kSync1) {
        return FrameCheck::NotAFrame;
    }
    if (count < 4) {
        return FrameCheck::NeedMoreBytes;
    }
    header.length = (uint32_t{bytes[2]} << 8) | bytes[3];
    header.samples = 1;
    return header.length >= kHeaderBytes ? FrameCheck::Frame : FrameCheck::NotAFrame;
}

const FrameSyncRule kTestRule{
    .check = checkTestFrame,
    .peekBytes = kHeaderBytes,
    .minLength = kHeaderBytes,
    .boundedByBitrate = false,
    .verifyNextFrame = true,
    .syncBackward = false,
    .syncLandsOnSecond = false,
};

// Parses what a reader handed out as a sequence of whole test frames. Returns the frame
// numbers, or fails the test at the first byte that is not part of a whole frame.
std::vector<uint32_t> parseFrames(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> numbers;
    size_t at = 0;
    while (at < bytes.size()) {
        EXPECT_GE(bytes.size() - at, kHeaderBytes) << "partial header at " << at;
        if (bytes.size() - at < kHeaderBytes) {
            break;
        }
        EXPECT_EQ(bytes[at], kSync0) << "no frame start at " << at;
        EXPECT_EQ(bytes[at + 1], kSync1) << "no frame start at " << at;
        const uint32_t size = (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
        const uint32_t number = (uint32_t{bytes[at + 4]} << 24) | (uint32_t{bytes[at + 5]} << 16) |
                                (uint32_t{bytes[at + 6]} << 8) | bytes[at + 7];
        EXPECT_EQ(size, frameSize(number)) << "frame " << number << " at " << at;
        EXPECT_LE(at + size, bytes.size()) << "frame " << number << " cut short";
        if (size != frameSize(number) || at + size > bytes.size() || bytes[at] != kSync0) {
            break;
        }
        for (uint32_t i = kHeaderBytes; i < size; ++i) {
            if (bytes[at + i] != payloadByte(number, i)) {
                ADD_FAILURE() << "frame " << number << " spliced at byte " << i;
                return numbers;
            }
        }
        numbers.push_back(number);
        at += size;
    }
    return numbers;
}

// Count of places where the numbering skips.
size_t countGaps(const std::vector<uint32_t>& numbers) {
    size_t gaps = 0;
    for (size_t i = 1; i < numbers.size(); ++i) {
        EXPECT_GT(numbers[i], numbers[i - 1]) << "frames out of order";
        if (numbers[i] != numbers[i - 1] + 1) {
            ++gaps;
        }
    }
    return gaps;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>((i * 31 + seed) % 251);
    }
    return out;
}

std::vector<uint8_t> heldBytes(const StreamAudioBuffer& ring) {
    const uint64_t total = ring.totalWritten();
    const uint64_t held = ring.bytesWritten();
    std::vector<uint8_t> out(held);
    std::shared_lock lock(ring.mutex());
    ring.copyOutLocked(total - held, out.data(), held);
    return out;
}

uint64_t drain(StreamAudioBufferReader& reader, std::vector<uint8_t>& out, uint64_t chunk) {
    std::vector<uint8_t> buffer(chunk);
    uint64_t total = 0;
    while (uint64_t n = reader.read(buffer.data(), chunk)) {
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
        total += n;
    }
    return total;
}

}  // namespace

TEST(StreamAudioBufferTest, WritesWrapAndKeepTheNewestBytes) {
    struct Case {
        std::string name;
        uint64_t capacity;
        std::vector<size_t> writes;
        uint64_t writePosition;
        uint64_t bytesWritten;
    };
    const std::vector<Case> cases = {
        {"nothing written", 64, {}, 0, 0},
        {"fits", 64, {10, 20}, 30, 30},
        {"exactly full", 64, {64}, 0, 64},
        {"wraps in two pieces", 64, {50, 30}, 16, 64},
        {"many small writes", 64, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, 6, 64},
        {"longer than the ring", 64, {200}, 8, 64},
        {"capacity plus ten", 128000, {128000 + 10}, 10, 128000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamAudioBuffer ring(c.capacity);
        std::vector<uint8_t> stream;
        uint32_t seed = 0;
        for (size_t n : c.writes) {
            std::vector<uint8_t> piece = pattern(n, ++seed);
            ring.write(piece.data(), piece.size());
            stream.insert(stream.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(ring.totalWritten(), stream.size());
        EXPECT_EQ(ring.writePosition(), c.writePosition);
        EXPECT_EQ(ring.bytesWritten(), c.bytesWritten);
        const std::vector<uint8_t> held = heldBytes(ring);
        ASSERT_EQ(held.size(), c.bytesWritten);
        EXPECT_TRUE(
            std::equal(held.begin(), held.end(), stream.end() - static_cast<long>(held.size())));
    }
}

TEST(StreamAudioBufferTest, NewRingIsZeroAndHasNothingToRead) {
    auto ring = std::make_shared<StreamAudioBuffer>(1000);
    std::vector<uint8_t> block(1000, 0xEE);
    {
        std::shared_lock lock(ring->mutex());
        ring->copyOutLocked(0, block.data(), block.size());
    }
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; }));
    StreamAudioBufferReader reader(ring, ReaderStartMode::Medium);
    EXPECT_EQ(reader.available(), 0u);
    uint8_t byte = 0;
    EXPECT_EQ(reader.read(&byte, 1), 0u);
    EXPECT_THROW(StreamAudioBuffer(0), std::invalid_argument);
}

TEST(StreamAudioBufferTest, StartModesNeverPointAtUnwrittenBytes) {
    struct Case {
        std::string name;
        uint64_t capacity;
        uint64_t written;
        ReaderStartMode mode;
        uint64_t holdBack;  // 0: default
        uint64_t position;  // stream position
    };
    const uint64_t c = 128000;
    const std::vector<Case> cases = {
        {"live, empty", c, 0, ReaderStartMode::Live, 0, 0},
        {"live, fresh with 100 bytes", c, 100, ReaderStartMode::Live, 0, 0},
        {"live, fresh with 5000 bytes", c, 5000, ReaderStartMode::Live, 0, 5000 - 1024},
        {"live, wrapped at 100 (block offset c - 924)", c, c + 100, ReaderStartMode::Live, 0,
         c + 100 - 1024},
        {"low, fresh", c, 8000, ReaderStartMode::Low, 0, 7000},
        {"low, wrapped", c, 3 * c + 5, ReaderStartMode::Low, 0, 3 * c + 5 - c / 8},
        {"medium, fresh", c, 9000, ReaderStartMode::Medium, 0, 3000},
        {"medium, wrapped", c, 2 * c, ReaderStartMode::Medium, 0, 2 * c - (c - c / 3)},
        {"high, empty", c, 0, ReaderStartMode::High, 0, 0},
        {"high, 1000 bytes in a larger ring", c, 1000, ReaderStartMode::High, 0, 1},
        {"high, wrapped: held back", c, 5 * c, ReaderStartMode::High, 0, 5 * c - (c - c / 16)},
        {"high, wrapped, small hold-back", c, 5 * c, ReaderStartMode::High, 100, 5 * c - (c - 100)},
        {"other value, fresh: live edge", c, 777, static_cast<ReaderStartMode>(9), 0, 777},
        {"other value, wrapped: live edge", c, c + 777, static_cast<ReaderStartMode>(-1), 0,
         c + 777},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto ring = std::make_shared<StreamAudioBuffer>(tc.capacity);
        std::vector<uint8_t> bytes = pattern(tc.written, 3);
        ring->write(bytes.data(), bytes.size());
        StreamAudioBufferReader reader(ring, tc.mode, tc.holdBack);
        EXPECT_EQ(reader.position(), tc.position);
        EXPECT_LE(reader.position(), ring->totalWritten());
        EXPECT_LE(ring->totalWritten() - reader.position(), ring->bytesWritten());
        EXPECT_EQ(reader.available(), ring->totalWritten() - tc.position);
        // What it reads is the stream from there on.
        std::vector<uint8_t> out;
        drain(reader, out, 4096);
        EXPECT_TRUE(
            std::equal(out.begin(), out.end(), bytes.begin() + static_cast<long>(tc.position)));
        EXPECT_EQ(out.size(), tc.written - tc.position);
    }
}

TEST(StreamAudioBufferTest, ReaderThatKeepsUpGetsTheWholeStream) {
    auto ring = std::make_shared<StreamAudioBuffer>(1000);
    const std::vector<uint8_t> stream = makeFrames(0, 500);
    StreamAudioBufferReader reader(ring, ReaderStartMode::Live);
    reader.syncToFrame(&kTestRule, 128);
    std::vector<uint8_t> out;
    std::mt19937 random(7);
    size_t at = 0;
    while (at < stream.size()) {
        const size_t n = std::min<size_t>(random() % 300 + 1, stream.size() - at);
        ring->write(stream.data() + at, n);
        at += n;
        drain(reader, out, random() % 400 + 130);
    }
    // The stream as written, in whole frames, without a lap.
    EXPECT_EQ(reader.lapCount(), 0u);
    const std::vector<uint32_t> numbers = parseFrames(out);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front(), 0u);
    EXPECT_EQ(countGaps(numbers), 0u);
    EXPECT_GE(numbers.back(), 498u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), stream.begin()));
}

TEST(StreamAudioBufferTest, LappedReaderResyncsToAFrameAndNeverSplices) {
    struct Case {
        std::string name;
        uint64_t chunk;   // the reader's buffer
        uint64_t behind;  // the writer runs on until the reader is this far behind
        bool lapped;
    };
    // The ring holds 4000 bytes with a hold-back of 250; frames are 40..124 bytes.
    const std::vector<Case> cases = {
        {"within the ring minus hold-back", 1000, 3000, false},
        {"into the hold-back", 1000, 3800, true},
        {"more than a ring", 1000, 4500, true},
        {"many rings", 1000, 150000, true},
        // Frames larger than the buffer go out in pieces; a lap inside one first finishes it.
        {"small buffer, into the hold-back", 50, 3800, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto ring = std::make_shared<StreamAudioBuffer>(4000);
        StreamAudioBufferReader reader(ring, ReaderStartMode::Live, 250);
        reader.syncToFrame(&kTestRule, 128);
        std::vector<uint8_t> out;
        uint32_t next = 0;
        auto writeFrames = [&](uint32_t count) {
            // Written in odd-sized pieces so frames straddle writes and the ring's end.
            std::vector<uint8_t> bytes = makeFrames(next, count);
            next += count;
            for (size_t at = 0; at < bytes.size(); at += 37) {
                ring->write(bytes.data() + at, std::min<size_t>(37, bytes.size() - at));
            }
        };
        writeFrames(20);
        drain(reader, out, tc.chunk);
        // Leave the reader inside a frame when its buffer is smaller than the frames.
        writeFrames(3);
        std::vector<uint8_t> piece(tc.chunk);
        const uint64_t n = reader.read(piece.data(), tc.chunk);
        out.insert(out.end(), piece.begin(), piece.begin() + static_cast<long>(n));
        EXPECT_EQ(reader.frameSynced(), true);
        while (ring->totalWritten() - reader.position() < tc.behind) {
            writeFrames(1);
        }
        const uint32_t nextAtLap = next;
        drain(reader, out, tc.chunk);
        writeFrames(5);
        drain(reader, out, tc.chunk);

        EXPECT_EQ(reader.lapCount(), tc.lapped ? 1u : 0u);
        const std::vector<uint32_t> numbers = parseFrames(out);
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.front(), 0u);
        EXPECT_EQ(countGaps(numbers), tc.lapped ? 1u : 0u);
        EXPECT_EQ(numbers.back(), next - 1);
        if (tc.lapped) {
            // Skipped to near the live edge: an eighth of the ring (500 bytes) behind it.
            auto gap = std::adjacent_find(numbers.begin(), numbers.end(),
                                          [](uint32_t a, uint32_t b) { return b != a + 1; });
            ASSERT_NE(gap, numbers.end());
            EXPECT_GE(*(gap + 1), nextAtLap - 500 / 40 - 1);
        }
    }
}

TEST(StreamAudioBufferTest, SyncFindsFramesOnlyInWrittenBytes) {
    auto ring = std::make_shared<StreamAudioBuffer>(4000);
    // Junk that contains no frame start, then frames.
    std::vector<uint8_t> junk(150, 0x11);
    ring->write(junk.data(), junk.size());
    StreamAudioBufferReader reader(ring, ReaderStartMode::High);
    reader.syncToFrame(&kTestRule, 128);
    uint8_t buffer[512];
    // Nothing to hand out until a checked frame start is there.
    EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(reader.frameSynced());
    // A single frame is not enough: its successor's header must confirm it.
    std::vector<uint8_t> frames = makeFrames(0, 3);
    ring->write(frames.data(), frameSize(0));
    EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(reader.findFrame(kTestRule, 128).length, 0);
    ring->write(frames.data() + frameSize(0), frames.size() - frameSize(0));
    const AudioFrameInfo found = reader.findFrame(kTestRule, 128);
    EXPECT_EQ(found.offset, 150);
    EXPECT_EQ(found.length, frameSize(0));
    EXPECT_EQ(found.samples, 1);
    // Whole frames only: all three, then nothing until more is written.
    EXPECT_EQ(reader.read(buffer, sizeof buffer), frameSize(0) + frameSize(1) + frameSize(2));
    EXPECT_EQ(reader.frameLength(), frameSize(0));
    EXPECT_EQ(buffer[0], kSync0);
    EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
}

TEST(StreamAudioBufferTest, ReaderGivesUpOnAStreamWithoutFrames) {
    auto ring = std::make_shared<StreamAudioBuffer>(200000);
    std::vector<uint8_t> junk(70000, 0x22);
    ring->write(junk.data(), junk.size());
    StreamAudioBufferReader reader(ring, ReaderStartMode::High);
    reader.syncToFrame(&kTestRule, 128);
    std::vector<uint8_t> out;
    drain(reader, out, 8192);
    // After 64 KiB without a frame start the search stops, and new bytes flow as they are.
    EXPECT_EQ(reader.position(), ring->totalWritten());
    std::vector<uint8_t> more = pattern(1000, 5);
    ring->write(more.data(), more.size());
    drain(reader, out, 8192);
    EXPECT_EQ(out, more);
}

TEST(StreamAudioBufferTest, OggSyncBacksUpToThePageStart) {
    // Two Ogg pages of 27 + 1 + 100 bytes each.
    auto makePage = [](uint8_t fill) {
        std::vector<uint8_t> page(28 + 100, fill);
        std::fill(page.begin(), page.begin() + 26, uint8_t{0});
        std::memcpy(page.data(), "OggS", 4);
        page[26] = 1;    // one segment
        page[27] = 100;  // of 100 bytes
        return page;
    };
    auto ring = std::make_shared<StreamAudioBuffer>(4096);
    std::vector<uint8_t> pages = makePage(0x01);
    std::vector<uint8_t> second = makePage(0x02);
    pages.insert(pages.end(), second.begin(), second.end());
    ring->write(pages.data(), pages.size());
    StreamAudioBufferReader reader(ring, ReaderStartMode::Low);  // 32 bytes into the second page
    ASSERT_EQ(reader.position(), pages.size() - pages.size() / 8);
    reader.syncToFrame(AudioFormat::Ogg, 128);
    EXPECT_EQ(reader.position(), 128u);
    EXPECT_EQ(reader.frameLength(), 128u);
    uint8_t buffer[512];
    EXPECT_EQ(reader.read(buffer, sizeof buffer), 128u);
    EXPECT_EQ(std::memcmp(buffer, "OggS", 4), 0);
    // Ogg has no frame search for finishing frames.
    EXPECT_EQ(reader.findFrame(AudioFormat::Ogg, 128).length, 0);
}

// An ID3v2 tag of n bytes (what ffmpeg puts at the start of an MP3 stream), with no byte
// that could start a test frame.
std::vector<uint8_t> id3Tag(uint32_t n) {
    const uint32_t body = n - 10;
    std::vector<uint8_t> tag = {'I',
                                'D',
                                '3',
                                4,
                                0,
                                0,
                                static_cast<uint8_t>((body >> 21) & 0x7F),
                                static_cast<uint8_t>((body >> 14) & 0x7F),
                                static_cast<uint8_t>((body >> 7) & 0x7F),
                                static_cast<uint8_t>(body & 0x7F)};
    for (uint32_t i = 0; i < body; ++i) {
        tag.push_back(static_cast<uint8_t>(i % 0x3F));
    }
    return tag;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::vector<uint8_t> head(const std::vector<uint8_t>& bytes, size_t n) {
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST(StreamAudioBufferTest, ReaderLappedBeforeARewindNeverGetsTheAbandonedBytes) {
    // A reader in the middle of a frame falls more than a ring behind; then its source leaves
    // with bytes that are no whole frame, and the ring's edge moves back past them. The slots
    // of the reader's frame were overwritten by those abandoned bytes all the same: the
    // reader must skip, not finish the frame from them. At the size every source's ring has,
    // with the default hold-back.
    constexpr uint64_t kCapacity = 128000;
    struct Case {
        std::string name;
        uint64_t tail;       // abandoned bytes after the last whole frame
        uint64_t overshoot;  // how far beyond a ring behind the old edge the reader is
    };
    const std::vector<Case> cases = {
        {"cut frame", 90, 40},
        {"a few hundred bytes after the last frame", 700, 500},
        {"nearly all a rewind may give up", kCapacity / 16 - 200, 3000},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto ring = std::make_shared<StreamAudioBuffer>(kCapacity);
        StreamAudioBufferReader reader(ring, ReaderStartMode::Live);
        reader.syncToFrame(&kTestRule, 128);
        constexpr uint64_t kChunk = 50;  // smaller than most frames: they go out in pieces
        std::vector<uint8_t> out;
        std::vector<uint8_t> piece(kChunk);
        uint32_t next = 0;
        auto take = [&](uint64_t n) {
            out.insert(out.end(), piece.begin(), piece.begin() + static_cast<long>(n));
        };
        // Leave the reader inside a frame.
        while (reader.nextFrameBoundary() <= reader.position() || !reader.frameSynced()) {
            const std::vector<uint8_t> frame = makeFrames(next++, 1);
            ring->write(frame.data(), frame.size());
            take(reader.read(piece.data(), kChunk));
        }
        const uint64_t at = reader.position();
        const size_t handedOutBeforeLap = out.size();
        // Whole frames up to (tail - overshoot) short of a ring ahead of the reader, then the
        // tail, whose last overshoot bytes land on the slots of the reader's frame.
        while (true) {
            const std::vector<uint8_t> frame = makeFrames(next, 1);
            if (ring->totalWritten() + frame.size() - at > kCapacity + tc.overshoot - tc.tail) {
                break;
            }
            ring->write(frame.data(), frame.size());
            ++next;
        }
        const uint64_t lastWholeFrameEnd = ring->totalWritten();
        // A frame of 124 bytes cut short, or bytes that are no frame at all.
        std::vector<uint8_t> tail = tc.tail < 124 ? head(makeFrames(13012, 1), tc.tail)
                                                  : std::vector<uint8_t>(tc.tail, 0x11);
        ASSERT_LE(lastWholeFrameEnd - at + tail.size(), kCapacity + tc.overshoot);
        tail.insert(tail.begin(), kCapacity + tc.overshoot - (lastWholeFrameEnd - at) - tail.size(),
                    0x11);
        ring->write(tail.data(), tail.size());
        ASSERT_EQ(ring->totalWritten() - at, kCapacity + tc.overshoot);
        ring->rewindToFrameSync(&kTestRule);
        ASSERT_EQ(ring->totalWritten(), lastWholeFrameEnd);
        EXPECT_EQ(ring->highestWritten(), at + kCapacity + tc.overshoot);
        EXPECT_EQ(ring->oldestHeld(), at + tc.overshoot);

        // The next source's frames follow.
        const std::vector<uint8_t> fresh = makeFrames(100000, 20);
        ring->write(fresh.data(), fresh.size());
        while (const uint64_t n = reader.read(piece.data(), kChunk)) {
            take(n);
        }
        EXPECT_EQ(reader.lapCount(), 1u);
        // The head of the frame the reader was in went out before the lap; the rest of that
        // frame is gone, so it goes on from a whole frame, and every frame after is whole.
        ASSERT_GE(out.size(), handedOutBeforeLap);
        const std::vector<uint32_t> numbers = parseFrames(
            std::vector<uint8_t>(out.begin() + static_cast<long>(handedOutBeforeLap), out.end()));
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.back(), 100019u);

        // A reader started afterwards as far back as it may go starts among bytes still held.
        StreamAudioBufferReader late(ring, ReaderStartMode::High, 100);
        EXPECT_GE(late.position(), ring->oldestHeld());
    }
}

TEST(StreamAudioBufferTest, RewindToFrameSyncEndsTheStreamOnAWholeFrame) {
    const std::vector<uint8_t> frames = makeFrames(0, 20);
    const std::vector<uint8_t> next = makeFrames(20, 1);
    const std::vector<uint8_t> later = makeFrames(100, 3);
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        uint64_t capacity;
        uint64_t total;  // live edge after the rewind
    };
    const std::vector<Case> cases = {
        {"ends on a whole frame", frames, 65536, frames.size()},
        {"last frame cut short", joined({frames, head(next, 30)}), 65536, frames.size()},
        {"last header cut short", joined({frames, head(next, 3)}), 65536, frames.size()},
        {"junk after the last frame", joined({frames, pattern(10, 7)}), 65536, frames.size()},
        {"frames go on after a tag", joined({frames, id3Tag(40), later, head(next, 30)}), 65536,
         frames.size() + 40 + later.size()},
        {"nothing written", {}, 65536, 0},
        {"no frames at all", pattern(500, 3), 65536, 500},
        // Moving back by more than a sixteenth of the ring would expose slots that no longer
        // hold what their positions say.
        {"tail longer than the hold-back", joined({frames, pattern(300, 7)}), 4096,
         frames.size() + 300},
        // The ring has wrapped: the walk starts among the bytes still held.
        {"wrapped ring", joined({makeFrames(0, 100), head(next, 30)}), 4096,
         makeFrames(0, 100).size()},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto ring = std::make_shared<StreamAudioBuffer>(tc.capacity);
        ring->write(tc.bytes.data(), tc.bytes.size());
        ring->rewindToFrameSync(&kTestRule);
        EXPECT_EQ(ring->totalWritten(), tc.total);
        // Every stream end is marked for the readers, whether or not the edge moved.
        EXPECT_EQ(ring->rewindCount(), tc.bytes.empty() ? 0u : 1u);
    }
    // A format whose frames the ring cannot find is never rewound.
    auto ring = std::make_shared<StreamAudioBuffer>(65536);
    const std::vector<uint8_t> cut = joined({frames, head(next, 30)});
    ring->write(cut.data(), cut.size());
    ring->rewindToFrameSync(AudioFormat::MPEGTS);
    EXPECT_EQ(ring->totalWritten(), cut.size());
}

// Frame boundaries of a real stream, walked from its first checked frame.
std::vector<uint64_t> frameBoundaries(const std::vector<uint8_t>& bytes,
                                      const FrameSyncRule& rule) {
    auto check = [&](size_t at, FrameHeader& header) {
        if (at >= bytes.size()) {
            return FrameCheck::NeedMoreBytes;
        }
        const size_t count = std::min<size_t>(bytes.size() - at, rule.peekBytes);
        return rule.check(bytes.data() + at, count, header);
    };
    std::vector<uint64_t> boundaries;
    for (size_t at = 0; at < bytes.size(); ++at) {
        FrameHeader first;
        FrameHeader second;
        if (check(at, first) == FrameCheck::Frame &&
            check(at + first.length, second) == FrameCheck::Frame) {
            for (FrameHeader header;
                 check(at, header) == FrameCheck::Frame && at + header.length <= bytes.size();) {
                at += header.length;
                boundaries.push_back(at);
            }
            break;
        }
    }
    return boundaries;
}

TEST(StreamAudioBufferTest, RewindToFrameSyncOfRealStreamsCutMidFrame) {
    EncodedAudio audio;
    struct Case {
        std::string name;
        AudioFormat format;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"MP3", AudioFormat::MPEG, audio.mp3(44100, 2, 128)},
        {"ADTS", AudioFormat::AAC, audio.adts(44100, 2)},
        {"Ogg Vorbis", AudioFormat::Ogg, audio.vorbis()},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::vector<uint64_t> boundaries =
            frameBoundaries(tc.bytes, *frameSyncRuleFor(tc.format));
        ASSERT_GE(boundaries.size(), 4u);
        // Cut in the middle of a frame two thirds into the stream.
        const size_t at = boundaries.size() * 2 / 3;
        const uint64_t cut = (boundaries[at] + boundaries[at + 1]) / 2;
        ASSERT_LT(boundaries[at], cut);
        auto ring = std::make_shared<StreamAudioBuffer>(1 << 20);
        ring->write(tc.bytes.data(), cut);
        ring->rewindToFrameSync(tc.format);
        EXPECT_EQ(ring->totalWritten(), boundaries[at]);
        // A stream that ends on a whole frame stays as it is.
        ring->rewindToFrameSync(tc.format);
        EXPECT_EQ(ring->totalWritten(), boundaries[at]);
        EXPECT_EQ(ring->rewindCount(), 2u);
    }
}

TEST(StreamAudioBufferTest, ReadersGetWholeFramesAcrossATakeOver) {
    // A stream cut mid-frame (or not), maybe an ID3 tag at the start of the next stream:
    // readers hand out whole frames of both streams and nothing else, whatever their buffer
    // size and however the bytes trickle in.
    FrameSyncRule landsOnSecond = kTestRule;
    landsOnSecond.syncLandsOnSecond = true;
    const std::vector<uint8_t> old = makeFrames(0, 30);
    const std::vector<uint8_t> cutFrame = makeFrames(30, 1);
    const std::vector<uint8_t> fresh = makeFrames(1000, 30);
    const std::vector<const FrameSyncRule*> rules = {&kTestRule, &landsOnSecond};
    for (const FrameSyncRule* rule : rules) {
        for (size_t cut : {size_t{0}, size_t{3}, size_t{25}}) {
            for (bool tag : {false, true}) {
                for (uint64_t size : {uint64_t{4096}, uint64_t{150}, uint64_t{60}}) {
                    SCOPED_TRACE(testing::Message()
                                 << "lands on second " << rule->syncLandsOnSecond << ", cut " << cut
                                 << ", tag " << tag << ", read size " << size);
                    auto ring = std::make_shared<StreamAudioBuffer>(65536);
                    StreamAudioBufferReader reader(ring, ReaderStartMode::High);
                    reader.syncToFrame(rule, 128);
                    std::vector<uint8_t> out;
                    std::vector<uint8_t> buffer(size);
                    auto drain = [&] {
                        while (uint64_t n = reader.read(buffer.data(), size)) {
                            out.insert(out.end(), buffer.begin(),
                                       buffer.begin() + static_cast<std::ptrdiff_t>(n));
                        }
                    };
                    auto trickle = [&](const std::vector<uint8_t>& bytes) {
                        for (size_t at = 0; at < bytes.size(); at += 37) {
                            ring->write(bytes.data() + at, std::min<size_t>(37, bytes.size() - at));
                            drain();
                        }
                    };
                    trickle(joined({old, head(cutFrame, cut)}));
                    ring->rewindToFrameSync(rule);
                    trickle(tag ? joined({id3Tag(300), fresh}) : fresh);
                    drain();

                    std::vector<uint32_t> expected;
                    for (uint32_t n = rule->syncLandsOnSecond ? 1 : 0; n < 30; ++n) {
                        expected.push_back(n);
                    }
                    for (uint32_t n = 1000; n < 1030; ++n) {
                        expected.push_back(n);
                    }
                    EXPECT_EQ(parseFrames(out), expected);
                }
            }
        }
    }
}

TEST(StreamAudioBufferTest, ReadersFollowARingReplacedByALargerOne) {
    auto small = std::make_shared<StreamAudioBuffer>(3000);
    const std::vector<uint8_t> stream = makeFrames(0, 200);
    size_t at = 4000;  // the small ring has wrapped
    small->write(stream.data(), at);
    StreamAudioBufferReader behind(small, ReaderStartMode::High, 100);
    StreamAudioBufferReader live(small, ReaderStartMode::Live, 100);
    behind.syncToFrame(&kTestRule, 128);
    live.syncToFrame(&kTestRule, 128);
    const uint64_t firstBehind = behind.position();

    std::shared_ptr<StreamAudioBuffer> large = small->replaceWithLarger(100000);
    EXPECT_EQ(small->replaceWithLarger(100000), large);
    EXPECT_EQ(large->totalWritten(), 3000u);
    // The source goes on writing; a write to the old ring lands in the new one too.
    large->write(stream.data() + at, 3000);
    at += 3000;
    small->write(stream.data() + at, stream.size() - at);
    EXPECT_EQ(large->totalWritten(), 3000u + stream.size() - 4000);

    for (StreamAudioBufferReader* reader : {&behind, &live}) {
        std::vector<uint8_t> out;
        drain(*reader, out, 700);
        EXPECT_EQ(reader->buffer(), large);
        EXPECT_EQ(reader->lapCount(), 0u);
        const std::vector<uint32_t> numbers = parseFrames(out);
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(countGaps(numbers), 0u);
        EXPECT_GE(numbers.back(), 198u);
    }
    EXPECT_GE(firstBehind, 1000u);
}

TEST(StreamAudioBufferTest, ReaderLeftOnAReplacedRingReadsNoBytesItsSuccessorGaveUp) {
    // The stream ends in bytes that are no frame, the ring is replaced by a larger one, and the
    // successor ends that stream on its last whole frame before the next one follows. A reader
    // still on the old ring (lapped there) must not hand out the old ring's copy of the
    // abandoned bytes, nor go on in the successor past where the next stream starts. A reader
    // that follows no frames (a format without frame sync) shows it byte for byte.
    const std::vector<uint8_t> old = joined({makeFrames(0, 60), std::vector<uint8_t>(30, 0x11)});
    const std::vector<uint8_t> fresh = makeFrames(1000, 20);
    auto small = std::make_shared<StreamAudioBuffer>(1000);
    StreamAudioBufferReader reader(small, ReaderStartMode::High, 50);
    small->write(old.data(), old.size());
    std::shared_ptr<StreamAudioBuffer> large = small->replaceWithLarger(8000);
    const uint64_t shift = small->successor().shift;
    large->rewindToFrameSync(&kTestRule);
    const uint64_t edge = large->totalWritten() + shift;
    ASSERT_EQ(edge, old.size() - 30);
    large->write(fresh.data(), fresh.size());
    const std::vector<uint8_t> stream = joined({head(old, edge), fresh});

    // A listener reads again at every send step.
    std::vector<uint8_t> out;
    for (int step = 0; step < 3; ++step) {
        drain(reader, out, 4096);
    }
    EXPECT_EQ(reader.buffer(), large);
    const uint64_t end = reader.position() + shift;
    EXPECT_EQ(end, stream.size());
    ASSERT_LE(out.size(), end);
    EXPECT_TRUE(
        std::equal(out.begin(), out.end(), stream.begin() + static_cast<long>(end - out.size())))
        << "bytes that are not the stream's";
}

TEST(StreamAudioBufferTest, ConcurrentWriterAndReadersSeeContiguousStream) {
    // The stream is known in advance, so every piece a reader gets can be checked against the
    // stream at the position it came from: no torn copies, no reordering, and outside a lap
    // each piece continues where the previous one ended.
    const std::vector<uint8_t> stream = makeFrames(0, 60000);
    std::vector<uint64_t> frameStarts;
    std::vector<bool> isFrameStart(stream.size() + 1, false);
    for (uint64_t at = 0; at < stream.size();) {
        isFrameStart[at] = true;
        at += (uint32_t{stream[at + 2]} << 8) | stream[at + 3];
    }
    isFrameStart[stream.size()] = true;

    auto ring = std::make_shared<StreamAudioBuffer>(8192);
    std::atomic<bool> done{false};

    struct Result {
        uint64_t bytes = 0;
        uint64_t jumps = 0;
        uint64_t laps = 0;
        uint64_t mismatches = 0;
        uint64_t unalignedPieces = 0;
    };
    struct ReaderSetup {
        uint64_t chunk;
        bool framed;
        int slowness;  // yields between reads
    };
    const std::vector<ReaderSetup> setups = {
        {4096, true, 0}, {700, true, 1}, {300, true, 20}, {50, true, 2}, {1000, false, 5}};
    std::vector<Result> results(setups.size());
    std::vector<std::thread> readers;
    for (size_t r = 0; r < setups.size(); ++r) {
        readers.emplace_back([&, r] {
            const ReaderSetup setup = setups[r];
            Result& result = results[r];
            StreamAudioBufferReader reader(ring, ReaderStartMode::Live, 512);
            if (setup.framed) {
                reader.syncToFrame(&kTestRule, 128);
            }
            std::vector<uint8_t> buffer(setup.chunk);
            uint64_t expected = UINT64_MAX;
            int idle = 0;
            while (idle < 3) {
                const bool finished = done.load();
                const uint64_t n = reader.read(buffer.data(), setup.chunk);
                if (n == 0) {
                    idle += finished ? 1 : 0;
                    std::this_thread::yield();
                    continue;
                }
                const uint64_t from = reader.position() - n;
                if (from + n > stream.size() ||
                    std::memcmp(buffer.data(), stream.data() + from, n) != 0) {
                    ++result.mismatches;
                }
                if (expected != UINT64_MAX && from != expected) {
                    ++result.jumps;
                    if (setup.framed && !isFrameStart[from]) {
                        ++result.unalignedPieces;
                    }
                }
                if (setup.framed && setup.chunk >= 124 &&
                    (!isFrameStart[from] || !isFrameStart[from + n])) {
                    ++result.unalignedPieces;
                }
                expected = from + n;
                result.bytes += n;
                for (int i = 0; i < setup.slowness; ++i) {
                    std::this_thread::yield();
                }
            }
            result.laps = reader.lapCount();
        });
    }
    std::mt19937 random(11);
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min<size_t>(random() % 2000 + 1, stream.size() - at);
        ring->write(stream.data() + at, n);
        at += n;
        if (random() % 4 == 0) {
            std::this_thread::yield();
        }
    }
    done = true;
    for (auto& thread : readers) {
        thread.join();
    }
    for (size_t r = 0; r < setups.size(); ++r) {
        SCOPED_TRACE("reader " + std::to_string(r));
        EXPECT_GT(results[r].bytes, 0u);
        EXPECT_EQ(results[r].mismatches, 0u);
        EXPECT_EQ(results[r].unalignedPieces, 0u);
        // Every discontinuity is a lap the reader counted (a reader lapped again while it
        // waits for a frame start counts a lap without a jump).
        EXPECT_LE(results[r].jumps, results[r].laps);
    }
}

namespace {

// Walks MPEG or ADTS frames from the start of out and returns how many whole frames it holds,
// or -1 when the bytes are not a sequence of whole frames.
int countWholeFrames(const std::vector<uint8_t>& out, AudioFormat format) {
    const FrameSyncRule* rule = frameSyncRuleFor(format);
    int frames = 0;
    size_t at = 0;
    while (at < out.size()) {
        FrameHeader header;
        const size_t count = std::min<size_t>(rule->peekBytes, out.size() - at);
        if (rule->check(out.data() + at, count, header) != FrameCheck::Frame ||
            at + header.length > out.size()) {
            return -1;
        }
        at += header.length;
        ++frames;
    }
    return frames;
}

}  // namespace

TEST(StreamAudioBufferTest, RealStreamsSyncAndStayWholeAcrossLaps) {
    EncodedAudio audio;
    struct Case {
        std::string name;
        AudioFormat format;
        std::vector<uint8_t> bytes;
        int32_t kbps;
    };
    const std::vector<Case> cases = {
        {"MP3 128 kbps", AudioFormat::MPEG, audio.mp3(44100, 2, 128), 128},
        {"MP3 MPEG 2 at 22050 Hz", AudioFormat::MPEG, audio.mp3(22050, 1, 64), 64},
        {"MP2", AudioFormat::MPEG, audio.mp2(), 192},
        {"ADTS", AudioFormat::AAC, audio.adts(44100, 2), 96},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Two seconds of audio, looped into a longer stream.
        std::vector<uint8_t> file;
        for (int i = 0; i < 10; ++i) {
            file.insert(file.end(), tc.bytes.begin(), tc.bytes.end());
        }
        auto ring = std::make_shared<StreamAudioBuffer>(16000);
        // Start in the middle of a frame: the first 1000 bytes are written before the reader
        // exists, and it starts one eighth of them behind the live edge.
        ring->write(file.data(), 1000);
        StreamAudioBufferReader reader(ring, ReaderStartMode::Low);
        reader.syncToFrame(tc.format, tc.kbps);
        std::vector<uint8_t> out;
        std::vector<uint8_t> buffer(4096);
        uint64_t expected = UINT64_MAX;
        int pieces = 0;
        std::mt19937 random(3);
        size_t at = 1000;
        while (at < file.size()) {
            // Now and then a burst that laps the reader.
            const size_t n = std::min<size_t>(random() % 10 == 0 ? 20000 : random() % 1500 + 1,
                                              file.size() - at);
            ring->write(file.data() + at, n);
            at += n;
            while (uint64_t got = reader.read(buffer.data(), buffer.size())) {
                const uint64_t from = reader.position() - got;
                ASSERT_EQ(std::memcmp(buffer.data(), file.data() + from, got), 0);
                if (from != expected) {
                    // Every new run of bytes starts on a frame.
                    FrameHeader header;
                    EXPECT_EQ(frameSyncRuleFor(tc.format)->check(buffer.data(), 8, header),
                              FrameCheck::Frame)
                        << "at " << from;
                }
                std::vector<uint8_t> piece(buffer.begin(), buffer.begin() + static_cast<long>(got));
                EXPECT_GT(countWholeFrames(piece, tc.format), 0) << "at " << from;
                expected = from + got;
                ++pieces;
            }
        }
        EXPECT_GT(pieces, 10);
        EXPECT_GT(reader.lapCount(), 0u);
        EXPECT_GT(reader.frameLength(), 30u);
    }
}

TEST(StreamAudioBufferTest, ProbeNamesTheCodecFromTheFirstBytes) {
    EncodedAudio audio;
    const std::vector<uint8_t> mp3 = audio.mp3(44100, 2, 128);
    StreamAudioBuffer ring(128000);
    ring.write(mp3.data(), 799);
    const CodecProbe early = ring.probe(AudioFormat::MPEG);
    EXPECT_EQ(early.codec, CodecKind::Uninitialized);
    EXPECT_FALSE(early.samplerate.has_value());
    ring.write(mp3.data() + 799, 5000);
    const CodecProbe probe = ring.probe(AudioFormat::MPEG);
    EXPECT_EQ(probe.codec, CodecKind::MP3);
    EXPECT_EQ(probe.samplerate, std::optional<uint32_t>(44100));
    EXPECT_EQ(probe.inputSamplerate, std::optional<uint32_t>(44100));
    EXPECT_EQ(probe.kbps, std::optional<uint32_t>(128));
    EXPECT_EQ(ring.probe(AudioFormat::Ogg).codec, CodecKind::Unknown);
}

TEST(StreamAudioBufferTest, FindFrameReportsTheNextWholeFrame) {
    EncodedAudio audio;
    const std::vector<uint8_t> mp3 = audio.mp3(44100, 2, 128);
    auto ring = std::make_shared<StreamAudioBuffer>(128000);
    ring->write(mp3.data(), 20000);
    StreamAudioBufferReader reader(ring, ReaderStartMode::Medium);
    const uint64_t start = reader.position();
    const AudioFrameInfo frame = reader.findFrame(AudioFormat::MPEG, 128);
    EXPECT_EQ(reader.position(), start);
    EXPECT_GE(static_cast<uint64_t>(frame.offset), start);
    EXPECT_EQ(frame.samples, 1152);
    EXPECT_TRUE(frame.length == 417 || frame.length == 418);
    EXPECT_EQ(mpegFrameLength(mp3.data() + frame.offset), frame.length);
    // The segmenter's use: move there, then read exactly that frame.
    reader.moveToFrame(frame);
    std::vector<uint8_t> out(frame.length);
    EXPECT_EQ(reader.read(out.data(), out.size()), static_cast<uint64_t>(frame.length));
    EXPECT_EQ(std::memcmp(out.data(), mp3.data() + frame.offset, out.size()), 0);
    // Nothing for Ogg.
    EXPECT_EQ(reader.findFrame(AudioFormat::Ogg, 128).length, 0);
}

TEST(StreamAudioBufferTest, FindFrameLooksUpToTheLiveEdgeAndNoFurther) {
    // A search that left the newest 500 bytes alone would miss the frame that starts there, and
    // a listener switching source would cut the frame it is in instead of finishing it. The
    // search never needs that margin: it reads no byte at or past the live edge, and takes a
    // frame only when the next header is written too.
    EncodedAudio audio;
    const std::vector<uint8_t> mp3 = audio.mp3(44100, 2, 128);
    const std::vector<uint64_t> boundaries =
        frameBoundaries(mp3, *frameSyncRuleFor(AudioFormat::MPEG));
    ASSERT_GE(boundaries.size(), 30u);
    const uint64_t frame = boundaries[20];
    const uint64_t next = boundaries[21];
    struct Case {
        std::string name;
        uint64_t written;
        int64_t found;  // offset, or -1 for none
    };
    const std::vector<Case> cases = {
        {"next header written", next + 4, static_cast<int64_t>(frame)},
        {"next header not yet whole", next + 3, -1},
        {"frame not yet whole", next - 1, -1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto ring = std::make_shared<StreamAudioBuffer>(128000);
        ring->write(mp3.data(), tc.written);
        StreamAudioBufferReader reader(ring, ReaderStartMode::Live);
        // In the middle of the frame before, not following frames.
        reader.moveToFrame(AudioFrameInfo{0, 0, static_cast<int64_t>(boundaries[19] + 10)});
        ASSERT_LT(ring->totalWritten() - frame, 500u);
        const AudioFrameInfo info = reader.findFrame(AudioFormat::MPEG, 128);
        if (tc.found < 0) {
            EXPECT_EQ(info.length, 0);
        } else {
            EXPECT_EQ(info.offset, tc.found);
            EXPECT_EQ(static_cast<uint64_t>(info.length), next - frame);
        }
    }
}

TEST(StreamAudioBufferTest, AdtsSyncTakesTheShortFramesOfSilence) {
    // Silence encodes to ADTS frames of a dozen bytes. A sync that wanted frames above 30 bytes
    // would find nothing in it: a listener joining during a quiet stretch would get no audio
    // until the sound came back. Frames above 8 bytes are taken.
    EncodedAudio audio;
    const std::vector<uint8_t> silence = audio.adtsSilence();
    const FrameSyncRule& adts = *frameSyncRuleFor(AudioFormat::AAC);
    const std::vector<uint64_t> boundaries = frameBoundaries(silence, adts);
    ASSERT_GE(boundaries.size(), 50u);
    for (size_t i = 1; i < boundaries.size(); ++i) {
        ASSERT_LE(boundaries[i] - boundaries[i - 1], 30u);
    }
    FrameSyncRule above30 = adts;
    above30.minLength = 30;
    for (const FrameSyncRule* rule : {&adts, static_cast<const FrameSyncRule*>(&above30)}) {
        SCOPED_TRACE(rule->minLength);
        auto ring = std::make_shared<StreamAudioBuffer>(128000);
        ring->write(silence.data(), silence.size());
        StreamAudioBufferReader reader(ring, ReaderStartMode::Low);
        reader.syncToFrame(rule, 96);
        std::vector<uint8_t> out;
        drain(reader, out, 4096);
        if (rule == &adts) {
            ASSERT_FALSE(out.empty());
            // Whole frames from a frame start up to the live edge.
            const uint64_t from = silence.size() - out.size();
            EXPECT_NE(std::find(boundaries.begin(), boundaries.end(), from), boundaries.end());
            EXPECT_EQ(std::memcmp(out.data(), silence.data() + from, out.size()), 0);
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST(StreamAudioBufferTest, MpegSyncLandsOnTheSecondFrameOfAPair) {
    EncodedAudio audio;
    const std::vector<uint8_t> mp3 = audio.mp3(44100, 2, 128);
    auto ring = std::make_shared<StreamAudioBuffer>(128000);
    ring->write(mp3.data(), 30000);
    StreamAudioBufferReader reader(ring, ReaderStartMode::Medium);
    const AudioFrameInfo first = reader.findFrame(AudioFormat::MPEG, 128);
    reader.syncToFrame(AudioFormat::MPEG, 128);
    EXPECT_EQ(reader.position(), static_cast<uint64_t>(first.offset + first.length));
}

TEST(StreamAudioBufferTest, MappedFileLoopsInWholeFrames) {
    EncodedAudio files;  // a temporary directory
    const std::string path = (files.dir() / "frames.bin").string();
    const std::vector<uint8_t> content = makeFrames(0, 50);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }
    std::error_code ec;
    auto file = MemoryMappedStreamAudioBuffer::mapFile(path, ec);
    ASSERT_TRUE(file) << ec.message();
    EXPECT_EQ(file->size(), content.size());
    EXPECT_EQ(file->bytesWritten(), content.size());

    StreamAudioBufferReader reader(file, ReaderStartMode::Medium);
    EXPECT_EQ(reader.position(), content.size() / 3);
    EXPECT_EQ(reader.available(), content.size());
    reader.syncToFrame(&kTestRule, 128);
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(500);
    while (out.size() < 3 * content.size()) {
        const uint64_t n = reader.read(buffer.data(), buffer.size());
        ASSERT_GT(n, 0u);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
    }
    EXPECT_EQ(reader.lapCount(), 0u);
    // Whole frames, going round: 49 is followed by 0.
    const std::vector<uint32_t> numbers = parseFrames(out);
    ASSERT_GT(numbers.size(), 100u);
    for (size_t i = 1; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers[i], (numbers[i - 1] + 1) % 50) << "at frame " << i;
    }
    // The file is never written.
    file->write(content.data(), 10);
    EXPECT_EQ(file->totalWritten(), content.size());

    // The mapping outlives the buffer's other holders.
    std::weak_ptr<MemoryMappedStreamAudioBuffer> weak = file;
    file.reset();
    EXPECT_FALSE(weak.expired());
    std::vector<uint8_t> more(100);
    EXPECT_GT(reader.read(more.data(), more.size()), 0u);

    const std::string empty = (files.dir() / "empty.bin").string();
    std::ofstream(empty).close();
    EXPECT_FALSE(MemoryMappedStreamAudioBuffer::mapFile(empty, ec));
    EXPECT_TRUE(ec);
    EXPECT_FALSE(MemoryMappedStreamAudioBuffer::mapFile(path + ".missing", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(StreamAudioBufferTest, JunkInTheStreamPassesAndFramesAreFoundAgain) {
    auto ring = std::make_shared<StreamAudioBuffer>(4000);
    StreamAudioBufferReader reader(ring, ReaderStartMode::Live, 250);
    reader.syncToFrame(&kTestRule, 128);
    std::vector<uint8_t> stream = makeFrames(0, 10);
    const std::vector<uint8_t> junk(30, 0x33);  // say, a tag an encoder put in between
    stream.insert(stream.end(), junk.begin(), junk.end());
    const std::vector<uint8_t> after = makeFrames(10, 10);
    stream.insert(stream.end(), after.begin(), after.end());
    ring->write(stream.data(), stream.size());

    std::vector<uint8_t> out;
    drain(reader, out, 1000);
    // Everything comes out, the junk included, and the reader follows frames again.
    EXPECT_EQ(out, stream);
    EXPECT_TRUE(reader.frameSynced());

    // So a lap afterwards still lands on a frame and splices nothing.
    out.clear();
    const std::vector<uint8_t> burst = makeFrames(20, 100);
    ring->write(burst.data(), burst.size());
    drain(reader, out, 1000);
    EXPECT_EQ(reader.lapCount(), 1u);
    const std::vector<uint32_t> numbers = parseFrames(out);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(countGaps(numbers), 0u);
    EXPECT_EQ(numbers.back(), 119u);
}

TEST(StreamAudioBufferTest, OggReaderStartsOnAPageOfARealStream) {
    EncodedAudio audio;
    const std::vector<uint8_t> ogg = audio.vorbis();
    auto ring = std::make_shared<StreamAudioBuffer>(128000);
    ring->write(ogg.data(), std::min<size_t>(ogg.size(), 60000));
    StreamAudioBufferReader reader(ring, ReaderStartMode::Medium);
    const uint64_t start = reader.position();
    reader.syncToFrame(AudioFormat::Ogg, 128);
    EXPECT_LE(reader.position(), start);
    std::vector<uint8_t> out;
    drain(reader, out, 70000);
    ASSERT_GT(out.size(), 4u);
    // Whole pages: walk them to the end.
    size_t at = 0;
    int pages = 0;
    while (at < out.size()) {
        FrameHeader header;
        ASSERT_EQ(checkOggPage(out.data() + at, std::min<size_t>(282, out.size() - at), header),
                  FrameCheck::Frame)
            << "at " << at;
        at += header.length;
        ++pages;
    }
    EXPECT_EQ(at, out.size());
    EXPECT_GT(pages, 1);
}
