#pragma once

#include <cstdint>
#include <string>

// The codec a source carries, by the names the status documents print.
enum class CodecKind : int32_t {
    Uninitialized = 0,
    MP3 = 1,
    MP2 = 2,
    Vorbis = 3,
    Opus = 4,
    FLAC = 5,
    AACMain = 6,
    AACLC = 7,
    HEAACv1 = 8,
    HEAACv2 = 9,
    XHEAAC = 10,
    // Detection gave up: the stream is not one the probes know.
    Unknown = 11,
};

// "Uninitialized", "MP3", ... for codes 0..10, "Unknown" for anything else.
const std::string& codecKindName(CodecKind codec);
