#pragma once

#include <cstdint>
#include <span>

#include "audio/AudioFormat.h"

// Whether the bytes of a whole file (an ad, say) are audio of a mount's format: between the
// tags that taggers put around the audio (audioRegionBetweenTags), one frame after another
// from the first byte to the last, each a valid header of the format with the stream
// parameters of the first (MPEG audio: version, layer and samplerate; ADTS: object type,
// samplerate and channels), or for Ogg one whole page after another. A file of some other
// format, text, noise, or audio cut off in a frame is not. No frames at all is not audio either.
// Formats without frames of their own (the transport stream) hold no whole frames.
bool holdsWholeFrames(std::span<const uint8_t> file, AudioFormat format);
