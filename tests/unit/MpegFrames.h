#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// MPEG-1 Layer III frames, 128 kbps, 44.1 kHz, stereo: 417 bytes each. The payload of frame i
// is fill(i), so a test can tell frames apart where it matters.
template <typename Fill>
std::vector<uint8_t> mpegFramesFilled(std::size_t count, Fill fill) {
    std::vector<uint8_t> out;
    out.reserve(count * 417);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> frame(417, fill(i));
        frame[0] = 0xFF;
        frame[1] = 0xFB;
        frame[2] = 0x90;
        frame[3] = 0x00;
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// Frames whose payload is one byte throughout.
inline std::vector<uint8_t> mpegFrames(std::size_t count, uint8_t fill = 0x00) {
    return mpegFramesFilled(count, [fill](std::size_t) { return fill; });
}
