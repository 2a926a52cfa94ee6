// The audio ring and a reader against a shadow copy of the stream. Whatever the writes, the
// rewinds of a departing source, the replacement by a larger ring and the reader's seeks,
// frame syncs, searches and reads, every byte the reader hands out is the byte last written at
// its stream position: never one whose slot was overwritten since, never one not yet written.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "QuietLog.h"
#include "audio/FrameSyncRule.h"
#include "audio/StreamAudioBuffer.h"
#include "audio/StreamAudioBufferReader.h"

namespace {

// Frames of a test format: A5 5A and a 16-bit length (header included), then the payload.
FrameCheck checkTestFrame(const uint8_t* bytes, size_t count, FrameHeader& header) {
    if (bytes[0] != 0xA5) {
        return FrameCheck::NotAFrame;
    }
    if (count < 2) {
        return FrameCheck::NeedMoreBytes;
    }
    if (bytes[1] != 0x5A) {
        return FrameCheck::NotAFrame;
    }
    if (count < 4) {
        return FrameCheck::NeedMoreBytes;
    }
    header.length = (uint32_t{bytes[2]} << 8) | bytes[3];
    header.samples = 1;
    return header.length >= 4 ? FrameCheck::Frame : FrameCheck::NotAFrame;
}

const FrameSyncRule kRules[] = {
    {.check = checkTestFrame, .peekBytes = 4, .minLength = 4, .verifyNextFrame = true},
    {.check = checkTestFrame,
     .peekBytes = 4,
     .minLength = 4,
     .verifyNextFrame = true,
     .syncLandsOnSecond = true},
    {.check = checkTestFrame,
     .peekBytes = 4,
     .minLength = 4,
     .verifyNextFrame = false,
     .syncBackward = true},
};

[[noreturn]] void fail(const char* what, uint64_t position) {
    std::fprintf(stderr, "ring fuzz: %s at stream position %llu\n", what,
                 static_cast<unsigned long long>(position));
    std::abort();
}

// A stream of test frames, cut wherever a write ends; every frame's payload differs from the
// one before, so bytes of an overwritten slot never pass for the ones expected.
class FrameStream {
  public:
    void append(std::vector<uint8_t>& out, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            out.push_back(byteAt(offset_));
            if (++offset_ == length()) {
                offset_ = 0;
                ++number_;
            }
        }
    }

  private:
    uint32_t length() const { return 4 + (number_ * 37) % 300; }
    uint8_t byteAt(uint32_t i) const {
        switch (i) {
            case 0:
                return 0xA5;
            case 1:
                return 0x5A;
            case 2:
                return static_cast<uint8_t>(length() >> 8);
            case 3:
                return static_cast<uint8_t>(length());
            default:
                return static_cast<uint8_t>((number_ * 7 + i) & 0x3F);
        }
    }

    uint32_t number_ = 0;
    uint32_t offset_ = 0;
};

struct Stream {
    std::shared_ptr<StreamAudioBuffer> first;
    std::shared_ptr<StreamAudioBuffer> writer;  // the ring writes go to (a successor once made)
    uint64_t successorShift = 0;
    std::vector<uint8_t> shadow;  // last byte written at each position of the first ring

    uint64_t shiftOf(const std::shared_ptr<StreamAudioBuffer>& ring) const {
        return ring == first ? 0 : successorShift;
    }
    void write(const std::vector<uint8_t>& bytes) {
        const uint64_t at = writer->totalWritten() + shiftOf(writer);
        if (shadow.size() < at + bytes.size()) {
            shadow.resize(at + bytes.size());
        }
        std::copy(bytes.begin(), bytes.end(), shadow.begin() + static_cast<long>(at));
        writer->write(bytes.data(), bytes.size());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quietLogging();
    FuzzedDataProvider in(data, size);
    const uint64_t capacity = in.ConsumeIntegralInRange<uint64_t>(16, 4096);
    Stream stream;
    stream.first = std::make_shared<StreamAudioBuffer>(capacity);
    stream.writer = stream.first;
    const uint64_t holdBack = in.ConsumeIntegralInRange<uint64_t>(0, capacity + 1);
    StreamAudioBufferReader reader(
        stream.first, static_cast<ReaderStartMode>(in.ConsumeIntegralInRange<int32_t>(-1, 4)),
        holdBack);
    FrameStream frames;
    std::vector<uint8_t> out(8192);
    uint64_t written = 0;
    while (in.remaining_bytes() > 0 && written < (1u << 18)) {
        switch (in.ConsumeIntegralInRange<int>(0, 8)) {
            case 0: {
                std::vector<uint8_t> bytes;
                frames.append(bytes, in.ConsumeIntegralInRange<size_t>(0, 2 * capacity));
                stream.write(bytes);
                written += bytes.size();
                break;
            }
            case 1: {
                // Bytes of any kind (they may look like frames, or cut them).
                std::vector<uint8_t> bytes =
                    in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 600));
                stream.write(bytes);
                written += bytes.size();
                break;
            }
            case 2:
            case 3: {
                const size_t want = in.ConsumeIntegralInRange<size_t>(0, out.size());
                const uint64_t n = reader.read(out.data(), want);
                const uint64_t end = reader.position();
                if (n > want || n > end) {
                    fail("read more than asked", end);
                }
                // (A read of nothing may leave the reader past an edge that a rewind moved
                // back: it is pulled back at the next read that hands out bytes.)
                if (n > 0 && end > reader.buffer()->totalWritten()) {
                    fail("read past the live edge", end);
                }
                const uint64_t from = end - n + stream.shiftOf(reader.buffer());
                for (uint64_t i = 0; i < n; ++i) {
                    if (out[i] != stream.shadow.at(from + i)) {
                        fail("handed out a byte the stream does not hold there", from + i);
                    }
                }
                break;
            }
            case 4:
                stream.writer->rewindToFrameSync(&kRules[in.ConsumeIntegralInRange<size_t>(0, 2)]);
                break;
            case 5:
                reader.seek(
                    static_cast<ReaderStartMode>(in.ConsumeIntegralInRange<int32_t>(-1, 4)));
                break;
            case 6:
                reader.syncToFrame(
                    in.ConsumeBool() ? &kRules[in.ConsumeIntegralInRange<size_t>(0, 2)] : nullptr,
                    in.ConsumeIntegralInRange<int32_t>(0, 320));
                break;
            case 7: {
                const AudioFrameInfo frame = reader.findFrame(
                    kRules[in.ConsumeIntegralInRange<size_t>(0, 2)], in.ConsumeIntegral<int32_t>());
                if (frame.length > 0 && in.ConsumeBool()) {
                    reader.moveToFrame(frame);
                }
                break;
            }
            case 8:
                if (stream.writer == stream.first) {
                    const uint64_t shift =
                        stream.first->totalWritten() - stream.first->bytesWritten();
                    stream.writer = stream.first->replaceWithLarger(
                        in.ConsumeIntegralInRange<uint64_t>(capacity, 4 * capacity));
                    stream.successorShift = stream.first->successor().shift;
                    if (stream.successorShift != shift) {
                        fail("successor shifted by other than the bytes given up", shift);
                    }
                }
                break;
        }
        if (reader.available() > reader.capacity()) {
            fail("more available than the ring holds", reader.position());
        }
    }
    return 0;
}
