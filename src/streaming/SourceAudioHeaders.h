#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "audio/AudioFormat.h"

// What a source's request headers say about its stream, before any audio has arrived.
struct SourceAudioParameters {
    int32_t bitrate = 128;  // kbps
    int32_t samplerate = 44100;
    int32_t channels = 2;
    int32_t inputSamplerate = 44100;
    AudioFormat format = AudioFormat::MPEG;  // unless the content type says otherwise
    bool oggHeadersPending = false;
};

// Reads "ice-*"/"icy-*" rates and the content type into params (a later header wins over an
// earlier one; values that are not whole decimal numbers are ignored) and rewrites a
// content type of "audio/ogg" to "application/ogg" in the map.
void parseSourceAudioHeaders(std::map<std::string, std::string>& headers,
                             SourceAudioParameters& params);

// Two sources with equal keys carry the same stream format: samplerate, channels and content
// type written one after the other.
std::string makeFormatKey(int32_t samplerate, int32_t channels, const std::string& contentType);
