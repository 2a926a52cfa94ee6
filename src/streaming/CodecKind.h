#pragma once

#include <cstdint>
#include <string>

// The codec a source carries, by the names the status documents print.
enum CodecKind : int32_t {
    CODEC_UNINITIALIZED = 0,
    CODEC_MP3 = 1,
    CODEC_MP2 = 2,
    CODEC_VORBIS = 3,
    CODEC_OPUS = 4,
    CODEC_FLAC = 5,
    CODEC_AAC_MAIN = 6,
    CODEC_AAC_LC = 7,
    CODEC_HE_AAC_V1 = 8,
    CODEC_HE_AAC_V2 = 9,
    CODEC_XHE_AAC = 10,
    // Detection gave up: the stream is not one the probes know.
    CODEC_UNKNOWN = 11,
};

// "Uninitialized", "MP3", ... for codes 0..10, "Unknown" for anything else.
const std::string& codecKindName(int32_t codec);
