/*
 * Turns a source's request headers into stream parameters. readInteger changes a field only when
 * the whole header value parses as a decimal int32. parseSourceAudioHeaders reads the ice-* names
 * before the icy-* names, picks the format from the content type, and then fills any rate below 1
 * with a default. makeFormatKey joins the three values with no separator between them.
 */
#include "streaming/SourceAudioHeaders.h"

#include <charconv>

#include <fmt/format.h>

namespace {

void readInteger(const std::map<std::string, std::string>& headers, const char* name,
                 int32_t& out) {
    auto it = headers.find(name);
    if (it == headers.end() || it->second.empty()) {
        return;
    }
    const std::string& text = it->second;
    int32_t value = 0;
    // from_chars takes a leading minus but no plus sign or spaces, so a value such as "128 " fails
    // the end check and leaves out unchanged.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return;
    }
    out = value;
}

}  // namespace

void parseSourceAudioHeaders(std::map<std::string, std::string>& headers,
                             SourceAudioParameters& params) {
    readInteger(headers, "ice-bitrate", params.bitrate);
    readInteger(headers, "ice-channels", params.channels);
    readInteger(headers, "ice-samplerate", params.samplerate);
    // The icy-* names are read after the ice-* names, so a valid icy-br overrides ice-bitrate, and
    // icy-sr, read last, beats both samplerate headers.
    readInteger(headers, "icy-br", params.bitrate);
    readInteger(headers, "icy-channels", params.channels);
    readInteger(headers, "icy-samplerate", params.samplerate);
    readInteger(headers, "icy-sr", params.samplerate);

    auto it = headers.find("content-type");
    if (it != headers.end()) {
        const std::string& type = it->second;
        if (type == "audio/aac" || type == "audio/aacp") {
            params.format = AudioFormat::AAC;
        } else if (type == "audio/mpeg") {
            params.format = AudioFormat::MPEG;
        } else if (type == "application/ogg") {
            params.format = AudioFormat::Ogg;
            params.oggHeadersPending = true;
        } else if (type == "audio/ogg") {
            params.format = AudioFormat::Ogg;
            params.oggHeadersPending = true;
            // The map entry itself is rewritten, so later readers of these headers see
            // "application/ogg".
            it->second = "application/ogg";
        }
    }

    // The defaults cover absent headers and also parsed values of 0 or less: "icy-sr: -1" ends as
    // 44100.
    if (params.samplerate < 1) {
        params.samplerate = 44100;
    }
    if (params.channels < 1) {
        params.channels = 2;
    }
    if (params.bitrate < 1) {
        params.bitrate = 128;
    }
    params.inputSamplerate = params.samplerate;
}

std::string makeFormatKey(int32_t samplerate, int32_t channels, const std::string& contentType) {
    // For example, 44100, 2 and "audio/mpeg" give "441002audio/mpeg".
    return fmt::format("{}{}{}", samplerate, channels, contentType);
}
