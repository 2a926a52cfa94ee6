#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "audio/AudioFormat.h"
#include "audio/CodecKind.h"

// Searches for frame boundaries in blocks of stream bytes, and the codec probe a source runs on
// its first bytes. Every search looks only at the bytes it is given: a header is judged only
// when all of its bytes are inside, so callers bound the work by passing just the readable
// bytes. "Nothing found" is an empty optional, never offset 0.
//
// Format codes are the ring's AudioFormat values: 0 ADTS (AAC), 2 MPEG audio, 3 Ogg; the
// searches know no frames of any other format.

// Stream bytes that may lie in two pieces, e.g. the tail of a ring's block followed by its
// head when the readable bytes wrap. Offsets run over the two pieces as one sequence.
class WrappedBytes {
  public:
    WrappedBytes(std::span<const uint8_t> first, std::span<const uint8_t> second = {})
        : first_(first), second_(second) {}
    // One contiguous block (a vector, an array, ...).
    template <typename Bytes>
    requires std::is_convertible_v<const Bytes&, std::span<const uint8_t>> WrappedBytes(
        const Bytes& bytes)
        : first_(bytes) {}

    size_t size() const { return first_.size() + second_.size(); }
    uint8_t operator[](size_t i) const {
        return i < first_.size() ? first_[i] : second_[i - first_.size()];
    }
    // Copies up to n bytes starting at pos into out; returns how many were there.
    size_t copy(size_t pos, uint8_t* out, size_t n) const;

  private:
    std::span<const uint8_t> first_;
    std::span<const uint8_t> second_;
};

// Longest ADTS frame (and MPEG frame for the ring's own search) believed for a stream of kbps:
// max(1, trunc(kbps / 64)) * 750 bytes; frames must be shorter than this.
uint32_t frameLengthBound(int32_t kbps);

// First offset at or after start where an MPEG audio frame longer than 30 bytes begins and is
// followed by another such header, or runs to (or its successor's header past) the end of the
// bytes.
std::optional<size_t> findMpegFrameSync(const WrappedBytes& bytes, size_t start);

// The same for ADTS, with frame lengths above 30 and below frameLengthBound(kbps).
std::optional<size_t> findAdtsFrameSync(const WrappedBytes& bytes, size_t start, int32_t kbps);

// Dispatch by format: ADTS and MPEG audio; nothing for any other format.
std::optional<size_t> findFrameSync(const WrappedBytes& bytes, size_t start, AudioFormat format,
                                    int32_t kbps);

// What the codec probe found. A value is left out where the bytes gave none: MPEG audio gives
// only non-zero ones (a free-format or reserved header says nothing), an ADTS header gives its
// values whatever they are; callers keep their own default for what is left out.
struct CodecProbe {
    CodecKind codec = CodecKind::Uninitialized;
    // For HE-AAC the doubled output rate.
    std::optional<uint32_t> samplerate{};
    // The coded rate.
    std::optional<uint32_t> inputSamplerate{};
    std::optional<uint32_t> kbps{};
};

// Names the codec of a stream from its first bytes (the ring's region at offset 0): Uninitialized
// while fewer than 800 bytes are given (no values then), MP3, MP2, AACLC, HEAACv1, HEAACv2, or
// Unknown when the bytes are not recognised.
CodecProbe probeCodec(std::span<const uint8_t> region, AudioFormat format);
