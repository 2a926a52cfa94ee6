// The MPEG audio and ADTS header parsers, the frame-sync rules, the frame searches over bytes
// in one or two pieces and the codec probe: no read outside the bytes given, and what they
// report agrees with the bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/AudioFormat.h"
#include "audio/AudioFrameParser.h"
#include "audio/AudioFrameSearch.h"
#include "audio/FrameSyncRule.h"

namespace {

[[noreturn]] void fail(const char* what, size_t at) {
    std::fprintf(stderr, "frame fuzz: %s at %zu\n", what, at);
    std::abort();
}

// Exact-size copies, so that a read past the end is caught.
std::vector<uint8_t> copyOf(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from),
                                bytes.begin() + static_cast<long>(to));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The range includes -1 and 0, so the searches also run with those rates.
    const int32_t kbps = in.ConsumeIntegralInRange<int32_t>(-1, 1000);
    const size_t start = in.ConsumeIntegralInRange<size_t>(0, 64);
    const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
    // The cut lies in 0..bytes.size(); for example, 5 bytes with data[0] = 13 gives 13 % 6 = 1, so
    // the first piece holds one byte, while 0 or 5 leaves one piece empty.
    const size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    const std::vector<uint8_t> first = copyOf(bytes, 0, cut);
    const std::vector<uint8_t> second = copyOf(bytes, cut, bytes.size());
    const WrappedBytes pieces(first, second);
    const WrappedBytes whole(bytes);

    // For each format, the frame search over two pieces must report the same position as over one
    // block, inside the bytes and not before start.
    for (const AudioFormat format : {AudioFormat::AAC, AudioFormat::MPEG, AudioFormat::Ogg}) {
        const auto a = findFrameSync(pieces, start, format, kbps);
        const auto b = findFrameSync(whole, start, format, kbps);
        if (a != b) {
            // Reports whichever result exists, else 0.
            fail("two pieces and one block disagree", a.value_or(b.value_or(0)));
        }
        if (a && (*a < start || *a >= bytes.size())) {
            fail("frame found outside the bytes", *a);
        }
        // Reads the length at the found offset in the whole buffer; a found MPEG frame must have a
        // length above 30.
        if (a && format == AudioFormat::MPEG && mpegFrameLength(bytes.data() + *a) <= 30) {
            fail("MPEG frame found where no long header is", *a);
        }
        const FrameSyncRule* rule = frameSyncRuleFor(format);
        // Offsets stop at 1024 to bound each run; near the end a window holds fewer than
        // peekBytes, and the rule must then stay within them.
        for (size_t at = 0; rule != nullptr && at < bytes.size() && at < 1024; ++at) {
            const size_t count = std::min<size_t>(bytes.size() - at, rule->peekBytes);
            const std::vector<uint8_t> window = copyOf(bytes, at, at + count);
            FrameHeader header;
            if (rule->check(window.data(), window.size(), header) == FrameCheck::Frame &&
                header.length == 0 && format != AudioFormat::MPEG) {
                fail("frame of no length", at);
            }
        }
    }
    for (size_t at = 0; at < bytes.size() && at < 1024; ++at) {
        // Up to 8 bytes from each offset; near the end the slice is shorter, and a header read
        // must then fail if fewer than the header's size remain.
        const std::vector<uint8_t> rest = copyOf(bytes, at, std::min(bytes.size(), at + 8));
        const auto mpeg = readMpegHeader(rest);
        if (mpeg &&
            (rest.size() < kMpegHeaderBytes || mpeg->length != mpegFrameLength(rest.data()))) {
            fail("MPEG header forms disagree", at);
        }
        const auto adts = readAdtsHeader(rest);
        if (adts &&
            (rest.size() < kAdtsHeaderBytes || adts->length != adtsFrameLength(rest.data()))) {
            fail("ADTS header forms disagree", at);
        }
    }
    for (const AudioFormat format : {AudioFormat::AAC, AudioFormat::MPEG, AudioFormat::Ogg}) {
        const auto codec = static_cast<int32_t>(probeCodec(bytes, format).codec);
        // The probed codec's enum value must lie in 0..11.
        if (codec < 0 || codec > 11) {
            fail("codec code out of range", static_cast<size_t>(codec));
        }
    }
    return 0;
}
