#pragma once

#include <cstdint>

// The container of a mount's stream; decides which frame sync the audio ring uses.
enum class AudioFormat : int32_t {
    AAC = 0,     // AAC or AAC+ in ADTS frames ("audio/aac", "audio/aacp")
    MPEGTS = 1,  // MPEG transport stream; only the HLS segmenter uses it
    MPEG = 2,    // MPEG audio, MP3 or MP2 ("audio/mpeg")
    Ogg = 3,     // Ogg ("application/ogg", "audio/ogg")
};
