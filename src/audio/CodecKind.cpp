/*
 * Maps a CodecKind to its printable name; any code outside the 11-entry table, Unknown (11)
 * included, gives the shared "Unknown" string.
 */
#include "audio/CodecKind.h"

const std::string& codecKindName(CodecKind kind) {
    const auto codec = static_cast<int32_t>(kind);
    static const std::string names[] = {
        "Uninitialized", "MP3",    "MP2",       "Vorbis",    "Opus",    "FLAC",
        "AAC Main",      "AAC-LC", "HE-AAC v1", "HE-AAC v2", "xHE-AAC",
    };
    static const std::string unknown = "Unknown";
    if (codec < 0 || codec >= static_cast<int32_t>(std::size(names))) {
        return unknown;
    }
    return names[codec];
}
