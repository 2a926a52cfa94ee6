/*
 * Decides whether a file's bytes are whole audio frames of a mount's format. holdsWholeFrames cuts
 * off the leading and trailing tags and then picks a walker by format. Each walker steps from one
 * frame or page to the next by the length its header gives. It refuses a bad header, a frame
 * running past the end, or, for MPEG and ADTS, a change of stream parameters from the first frame,
 * and it refuses an empty region.
 */
#include "audio/AudioFileCheck.h"

#include <cstring>
#include <optional>

#include "audio/AudioFileTags.h"
#include "audio/AudioFrameParser.h"

namespace {

bool chainOfMpegFrames(std::span<const uint8_t> audio) {
    std::optional<MpegFrameHeader> first;
    size_t at = 0;
    while (at < audio.size()) {
        auto header = readMpegHeader(audio.subspan(at));
        // A length of 0 (free format or a reserved samplerate) is refused here; stepping by 0
        // would never advance.
        if (!header || header->length == 0 || header->length > audio.size() - at) {
            return false;
        }
        if (!first) {
            first = header;
        } else if (header->version != first->version || header->layer != first->layer ||
                   header->samplerate != first->samplerate) {
            return false;
        }
        at += header->length;
    }
    return first.has_value();
}

bool chainOfAdtsFrames(std::span<const uint8_t> audio) {
    std::optional<AdtsFrameHeader> first;
    size_t at = 0;
    while (at < audio.size()) {
        auto header = readAdtsHeader(audio.subspan(at));
        // A frame shorter than its own header, or with a reserved samplerate index, is refused;
        // the subtraction cannot underflow, since at is below size.
        if (!header || header->length < kAdtsHeaderBytes || header->samplerate == 0 ||
            header->length > audio.size() - at) {
            return false;
        }
        if (!first) {
            first = header;
        } else if (header->objectType != first->objectType ||
                   header->samplerate != first->samplerate || header->channels != first->channels) {
            return false;
        }
        at += header->length;
    }
    return first.has_value();
}

// Ogg pages: "OggS", version 0, a 27-byte header whose last byte counts the lacing values that
// follow, whose sum is the page's body.
bool chainOfOggPages(std::span<const uint8_t> audio) {
    constexpr size_t kPageHeaderBytes = 27;
    size_t at = 0;
    size_t pages = 0;
    while (at < audio.size()) {
        const size_t left = audio.size() - at;
        const uint8_t* page = audio.data() + at;
        if (left < kPageHeaderBytes || std::memcmp(page, "OggS", 4) != 0 || page[4] != 0) {
            return false;
        }
        // The segment count sits in the header's last byte; the lacing values follow the header.
        const size_t segments = page[26];
        if (left < kPageHeaderBytes + segments) {
            return false;
        }
        // Two segments with lacing 255 and 10 give 27 + 2 + 265 = 294 bytes.
        size_t length = kPageHeaderBytes + segments;
        for (size_t i = 0; i < segments; ++i) {
            length += page[kPageHeaderBytes + i];
        }
        if (length > left) {
            return false;
        }
        at += length;
        ++pages;
    }
    return pages > 0;
}

}  // namespace

bool holdsWholeFrames(std::span<const uint8_t> file, AudioFormat format) {
    const AudioRegion region = audioRegionBetweenTags(file.data(), file.size());
    const auto audio = file.subspan(region.offset, region.length);
    switch (format) {
        case AudioFormat::MPEG:
            return chainOfMpegFrames(audio);
        case AudioFormat::AAC:
            return chainOfAdtsFrames(audio);
        case AudioFormat::Ogg:
            return chainOfOggPages(audio);
        case AudioFormat::MPEGTS:
            // A transport stream has no frames of its own to check, so its ads are always refused.
            return false;
    }
    // Reached only by a value outside the enumerators.
    return false;
}
