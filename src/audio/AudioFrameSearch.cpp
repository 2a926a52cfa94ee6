#include "audio/AudioFrameSearch.h"

#include <algorithm>
#include <array>

#include "audio/AudioFrameParser.h"

namespace {

// Fewer bytes than this do not tell a codec yet.
constexpr size_t kProbeMinimumBytes = 800;
// Shorter frames are taken for chance matches in the searches.
constexpr uint32_t kMinimumFrameLength = 30;

// Frame length of the header at pos, 0 when it is not a header or its bytes are not all there.
uint16_t mpegLengthAt(const WrappedBytes& bytes, size_t pos) {
    std::array<uint8_t, kMpegHeaderBytes> h;
    if (bytes.copy(pos, h.data(), h.size()) < h.size()) {
        return 0;
    }
    return mpegFrameLength(h.data());
}

// The header bits one stream keeps from frame to frame (MPEG: version, layer and sample rate;
// ADTS: profile, sample rate and channels). A chance header-like pattern inside audio data whose
// length happens to point at a real frame differs in them as often as not.
uint32_t streamBitsAt(const WrappedBytes& bytes, size_t pos, bool adts) {
    std::array<uint8_t, 4> h;
    if (bytes.copy(pos, h.data(), h.size()) < h.size()) {
        return 0;
    }
    return adts ? ((h[2] & 0xFCu) << 8 | (h[3] & 0xC0u)) : ((h[1] & 0x1Eu) << 8 | (h[2] & 0x0Cu));
}

uint16_t adtsLengthAt(const WrappedBytes& bytes, size_t pos) {
    std::array<uint8_t, kAdtsHeaderBytes> h;
    if (bytes.copy(pos, h.data(), h.size()) < h.size()) {
        return 0;
    }
    return adtsFrameLength(h.data());
}

}  // namespace

size_t WrappedBytes::copy(size_t pos, uint8_t* out, size_t n) const {
    size_t total = size();
    if (pos >= total) {
        return 0;
    }
    n = std::min(n, total - pos);
    for (size_t k = 0; k < n; ++k) {
        out[k] = (*this)[pos + k];
    }
    return n;
}

uint32_t frameLengthBound(int32_t kbps) {
    auto units = static_cast<int64_t>(static_cast<double>(kbps) / 64.0);
    return static_cast<uint32_t>(std::max<int64_t>(1, units)) * 750U;
}

std::optional<size_t> findMpegFrameSync(const WrappedBytes& bytes, size_t start) {
    size_t n = bytes.size();
    for (size_t a = start; a + kMpegHeaderBytes < n; ++a) {
        uint32_t length = mpegLengthAt(bytes, a);
        if (length <= kMinimumFrameLength) {
            continue;
        }
        // A frame whose successor's header is not (wholly) there yet counts on its own.
        if (a + length + kMpegHeaderBytes > n ||
            (mpegLengthAt(bytes, a + length) > kMinimumFrameLength &&
             streamBitsAt(bytes, a + length, false) == streamBitsAt(bytes, a, false))) {
            return a;
        }
    }
    return std::nullopt;
}

std::optional<size_t> findAdtsFrameSync(const WrappedBytes& bytes, size_t start, int32_t kbps) {
    size_t n = bytes.size();
    uint32_t bound = frameLengthBound(kbps);
    auto plausible = [&](uint32_t length) {
        return length > kMinimumFrameLength && length < bound;
    };
    // Two bytes beyond the header stay in reserve, as the ring's own ADTS checks read 9.
    for (size_t a = start; a + kAdtsHeaderBytes + 2 < n; ++a) {
        uint32_t length = adtsLengthAt(bytes, a);
        if (!plausible(length)) {
            continue;
        }
        if (a + length + kAdtsHeaderBytes > n ||
            (plausible(adtsLengthAt(bytes, a + length)) &&
             streamBitsAt(bytes, a + length, true) == streamBitsAt(bytes, a, true))) {
            return a;
        }
    }
    return std::nullopt;
}

std::optional<size_t> findFrameSync(const WrappedBytes& bytes, size_t start, AudioFormat format,
                                    int32_t kbps) {
    switch (format) {
        case AudioFormat::AAC:
            return findAdtsFrameSync(bytes, start, kbps);
        case AudioFormat::MPEG:
            return findMpegFrameSync(bytes, start);
        default:
            return std::nullopt;
    }
}

namespace {

CodecProbe probeMpeg(std::span<const uint8_t> region) {
    CodecProbe probe{.codec = CodecKind::Unknown};
    size_t n = region.size();
    for (size_t i = 0; i + kMpegHeaderBytes <= n; ++i) {
        auto first = readMpegHeader(region.subspan(i));
        if (!first) {
            continue;
        }
        // Prefer the header of the following frame when there is one to check: a lone
        // header-like pattern is as often a chance match as a frame.
        std::optional<MpegFrameHeader> chosen = first;
        if (first->length > kMinimumFrameLength && i + first->length + kMpegHeaderBytes < n) {
            chosen = readMpegHeader(region.subspan(i + first->length));
            if (!chosen) {
                continue;
            }
        }
        if (chosen->samplerate != 0) {
            probe.samplerate = chosen->samplerate;
            probe.inputSamplerate = chosen->samplerate;
        }
        if (chosen->bitrate != 0) {
            probe.kbps = chosen->bitrate;
        }
        if (chosen->version == 1 || chosen->version == 2) {
            if (chosen->layer == 3) {
                probe.codec = CodecKind::MP3;
            } else if (chosen->layer == 2) {
                probe.codec = CodecKind::MP2;
            }
        }
        return probe;
    }
    return probe;
}

CodecProbe probeAdts(std::span<const uint8_t> region) {
    auto header = readAdtsHeader(region);
    if (!header) {
        return {.codec = CodecKind::Unknown};
    }
    // Bytes per second of this frame's size, in kbit/s, rounded up to a power of two.
    auto estimate = static_cast<uint32_t>(static_cast<double>(header->samplerate) / 1024.0 *
                                          header->length / 128.0);
    uint32_t v = estimate - 1;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    CodecProbe probe{.codec = CodecKind::Unknown,
                     .samplerate = header->samplerate,
                     .inputSamplerate = header->samplerate,
                     .kbps = v + 1};
    if (header->objectType != 2) {
        return probe;
    }
    if (header->samplerate > 24000) {
        probe.codec = CodecKind::AACLC;
        return probe;
    }
    // Low coded rates are taken as HE-AAC, which plays at twice the coded rate.
    probe.samplerate = header->samplerate * 2;
    probe.codec = header->channels == 1 ? CodecKind::HEAACv2 : CodecKind::HEAACv1;
    return probe;
}

}  // namespace

CodecProbe probeCodec(std::span<const uint8_t> region, AudioFormat format) {
    if (region.size() < kProbeMinimumBytes) {
        return {};
    }
    switch (format) {
        case AudioFormat::MPEG:
            return probeMpeg(region);
        case AudioFormat::AAC:
            return probeAdts(region);
        default:
            return {.codec = CodecKind::Unknown};
    }
}
