#pragma once

#include <cstdint>

// The container of a mount's stream; decides which frame sync the audio ring uses.
enum AudioFormat : int32_t {
    AUDIO_FORMAT_AAC = 0,      // AAC or AAC+ in ADTS frames ("audio/aac", "audio/aacp")
    AUDIO_FORMAT_MPEG_TS = 1,  // MPEG transport stream; only the HLS segmenter uses it
    AUDIO_FORMAT_MPEG = 2,     // MPEG audio, MP3 or MP2 ("audio/mpeg")
    AUDIO_FORMAT_OGG = 3,      // Ogg ("application/ogg", "audio/ogg")
};
