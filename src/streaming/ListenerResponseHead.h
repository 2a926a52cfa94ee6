#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The fields of a listener's response head, taken from the source's request headers and its
// current numeric values.
struct ListenerResponseHead {
    std::string contentTypeLine;     // "Content-Type: ...\r\n"
    std::vector<std::string> lines;  // extra header lines, without line ends

    static ListenerResponseHead build(const std::map<std::string, std::string>& sourceHeaders,
                                      int32_t bitrate, int32_t samplerate,
                                      uint64_t metadataInterval);
};
