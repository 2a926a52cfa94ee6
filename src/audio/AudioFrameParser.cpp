/*
 * Reads MPEG audio and ADTS frame headers from raw bytes by bit masks. The tables turn version,
 * layer and index bits into kbps and Hz, and mpegFrameLength computes a frame's byte length from
 * them with the standard's formula. The parse functions check the sync pattern first; the read
 * functions also check that the span holds a whole header. Reserved or invalid values yield 0 in
 * bitrate, samplerate, samples or length, which callers take as no usable frame.
 */
#include "audio/AudioFrameParser.h"

namespace {

// Version bits: 0 MPEG 2.5, 1 reserved, 2 MPEG 2, 3 MPEG 1.
// Layer bits: 0 reserved, 1 Layer III, 2 Layer II, 3 Layer I.
unsigned versionBits(const uint8_t* h) {
    return (h[1] >> 3) & 3;
}
unsigned layerBits(const uint8_t* h) {
    return (h[1] >> 1) & 3;
}
unsigned bitrateIndex(const uint8_t* h) {
    return h[2] >> 4;
}
unsigned samplerateIndex(const uint8_t* h) {
    return (h[2] >> 2) & 3;
}
bool padded(const uint8_t* h) {
    return (h[2] >> 1) & 1;
}

// Layer number 1..3 from the layer bits (0 for the reserved value).
unsigned layerNumber(unsigned bits) {
    // Bits 3, 2 and 1 give Layers I, II and III.
    return bits == 0 ? 0 : 4 - bits;
}

// kbps by [MPEG 1 ? 0 : 1][layer number - 1][index]; index 0 is free format, 15 is invalid.
constexpr uint16_t kBitrates[2][3][16] = {
    {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    },
    {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    },
};

// Hz by version bits and samplerate index.
constexpr uint32_t kSamplerates[4][4] = {
    {11025, 12000, 8000, 0},
    {0, 0, 0, 0},
    {22050, 24000, 16000, 0},
    {44100, 48000, 32000, 0},
};

constexpr uint32_t kAdtsSamplerates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                           16000, 12000, 11025, 8000,  7350,  0,     0,     0};

bool mpegSyncAndFieldsValid(const uint8_t* h) {
    // 0xFF and the top three bits of the second byte form the 11-bit sync; reserved version,
    // reserved layer and bitrate index 15 are refused.
    return h[0] == 0xFF && (h[1] & 0xE0) == 0xE0 && versionBits(h) != 1 && layerBits(h) != 0 &&
           bitrateIndex(h) != 15;
}

uint16_t mpegBitrate(const uint8_t* h) {
    unsigned layer = layerNumber(layerBits(h));
    if (layer == 0 || versionBits(h) == 1) {
        return 0;
    }
    // MPEG 1 uses row 0; MPEG 2 and 2.5 share row 1.
    return kBitrates[versionBits(h) == 3 ? 0 : 1][layer - 1][bitrateIndex(h)];
}

bool adtsSync(const uint8_t* h) {
    // The mask checks 12 sync bits and that the layer bits are zero; the version bit and the
    // protection bit may be either.
    return h[0] == 0xFF && (h[1] & 0xF6) == 0xF0;
}

}  // namespace

uint16_t mpegSamplesPerFrame(const uint8_t* header) {
    unsigned version = versionBits(header);
    switch (layerNumber(layerBits(header))) {
        case 1:
            return version == 1 ? 0 : 384;
        case 2:
            return version == 1 ? 0 : 1152;
        case 3:
            // Layer III has 1152 samples for MPEG 1 but 576 for MPEG 2 and 2.5.
            return version == 3 ? 1152 : version == 1 ? 0 : 576;
        default:
            return 0;
    }
}

uint16_t mpegFrameLength(const uint8_t* header) {
    if (!mpegSyncAndFieldsValid(header)) {
        return 0;
    }
    uint32_t bitrate = mpegBitrate(header);
    uint32_t samplerate = kSamplerates[versionBits(header)][samplerateIndex(header)];
    uint32_t samples = mpegSamplesPerFrame(header);
    // Free format (bitrate index 0) or samplerate index 3 leaves the length unknown, so 0.
    if (bitrate == 0 || samplerate == 0 || samples == 0) {
        return 0;
    }
    // Integer arithmetic gives the exact lengths of the standard. Layer I counts in 4-byte
    // slots: the slot count is rounded down before the padding slot is added.
    uint32_t length;
    if (layerNumber(layerBits(header)) == 1) {
        // 32 kbps at 32000 Hz, unpadded: 12 * 32000 / 32000 = 12 slots, 48 bytes.
        length = (12 * bitrate * 1000 / samplerate + (padded(header) ? 1 : 0)) * 4;
    } else {
        // MPEG 1 Layer III, 128 kbps, 44100 Hz: 144 * 128000 / 44100 = 417, or 418 when padded.
        length = samples / 8 * bitrate * 1000 / samplerate + (padded(header) ? 1 : 0);
    }
    return static_cast<uint16_t>(length);
}

std::optional<MpegFrameHeader> parseMpegHeader(const uint8_t* header) {
    if (!mpegSyncAndFieldsValid(header)) {
        return std::nullopt;
    }
    // Indexed by the version bits, with 25 meaning MPEG 2.5 and 0 the reserved value.
    static constexpr uint8_t kVersions[4] = {25, 0, 2, 1};
    return MpegFrameHeader{
        .version = kVersions[versionBits(header)],
        .layer = static_cast<uint8_t>(layerNumber(layerBits(header))),
        .samplerate = kSamplerates[versionBits(header)][samplerateIndex(header)],
        .bitrate = mpegBitrate(header),
        .samples = mpegSamplesPerFrame(header),
        .length = mpegFrameLength(header),
    };
}

uint16_t adtsFrameLength(const uint8_t* header) {
    if (!adtsSync(header)) {
        return 0;
    }
    // 13 bits spread over bytes 3 to 5; the length includes the header.
    return static_cast<uint16_t>(((header[3] & 3) << 11) | (header[4] << 3) | (header[5] >> 5));
}

bool parseAdtsHeader(const uint8_t* header, uint8_t* objectType, uint32_t* samplerate,
                     uint8_t* channels) {
    if (!adtsSync(header)) {
        return false;
    }
    if (objectType) {
        *objectType = static_cast<uint8_t>((header[2] >> 6) + 1);
    }
    if (samplerate) {
        *samplerate = kAdtsSamplerates[(header[2] >> 2) & 0xF];
    }
    if (channels) {
        *channels = static_cast<uint8_t>(((header[2] & 1) << 2) | (header[3] >> 6));
    }
    return true;
}

std::optional<MpegFrameHeader> readMpegHeader(std::span<const uint8_t> bytes) {
    // A short span gives nullopt, so parseMpegHeader never reads past its end.
    if (bytes.size() < kMpegHeaderBytes) {
        return std::nullopt;
    }
    return parseMpegHeader(bytes.data());
}

std::optional<AdtsFrameHeader> readAdtsHeader(std::span<const uint8_t> bytes) {
    AdtsFrameHeader h;
    if (bytes.size() < kAdtsHeaderBytes ||
        !parseAdtsHeader(bytes.data(), &h.objectType, &h.samplerate, &h.channels)) {
        return std::nullopt;
    }
    // May be shorter than a header; callers check.
    h.length = adtsFrameLength(bytes.data());
    return h;
}
