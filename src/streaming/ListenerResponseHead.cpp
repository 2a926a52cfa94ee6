/*
 * Builds a listener's response head from the source's request headers, with a default for each
 * header the source did not send. The defaults are audio/mpeg, 44.1 kHz / 128 kbps / 2-channel
 * audio info, public "0" and empty text fields.
 */
#include "streaming/ListenerResponseHead.h"

#include <fmt/format.h>

ListenerResponseHead ListenerResponseHead::build(
    const std::map<std::string, std::string>& sourceHeaders, int32_t bitrate, int32_t samplerate,
    uint64_t metadataInterval) {
    std::string contentType = "audio/mpeg";
    std::string audioInfo = "ice-samplerate=44100;ice-bitrate=128;ice-channels=2";
    std::string description, genre, name, pub = "0", url;

    // Overwrites only when the key is present, so the later call wins. A source sending ice-name
    // "A" and icy-name "B" yields "icy-name: B".
    auto take = [&](const char* key, std::string& into) {
        auto it = sourceHeaders.find(key);
        if (it != sourceHeaders.end()) {
            into = it->second;
        }
    };
    take("content-type", contentType);
    take("ice-audio-info", audioInfo);
    take("ice-description", description);
    take("ice-genre", genre);
    take("ice-name", name);
    take("ice-public", pub);
    take("ice-url", url);
    // An icy- header wins over its ice- twin.
    take("icy-description", description);
    take("icy-genre", genre);
    take("icy-name", name);
    take("icy-public", pub);
    take("icy-url", url);

    ListenerResponseHead head;
    head.contentTypeLine = fmt::format("Content-Type: {}\r\n", contentType);
    // icy-br and icy-samplerate come from the caller's values, never from the source's headers.
    head.lines = {
        fmt::format("icy-br: {}", bitrate),
        "ice-audio-info: " + audioInfo,
        "icy-description: " + description,
        "icy-genre: " + genre,
        "icy-name: " + name,
        "icy-pub: " + pub,
        fmt::format("icy-samplerate: {}", samplerate),
        "icy-url: " + url,
        "Accept-Ranges: none",
        "Connection: Close",
    };
    // An interval of 0 adds no icy-metaint line, so the listener is told of no metadata blocks.
    if (metadataInterval > 0) {
        head.lines.push_back(fmt::format("icy-metaint: {}", metadataInterval));
    }
    return head;
}
