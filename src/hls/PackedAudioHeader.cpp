/*
 * Builds the bytes that open a packed-audio HLS segment, and converts a sample count into a
 * timestamp on the 90 kHz clock. packedAudioHeader first builds a PRIV frame body: the owner text,
 * a zero byte, then the timestamp as eight big-endian bytes. It then builds a TIT2 body when the
 * title fits. appendTag wraps each body in its own complete tag, and appendSyncsafe writes the
 * 7-bits-per-byte sizes that the tag needs.
 */
#include "hls/PackedAudioHeader.h"

namespace {

constexpr std::string_view kTimestampOwner = "com.apple.streaming.transportStreamTimestamp";
constexpr uint64_t kClockRate = 90000;
constexpr uint64_t kClockWrap = uint64_t{1} << 33;
constexpr uint32_t kMaxSyncsafe = (uint32_t{1} << 28) - 1;
constexpr uint8_t kUtf8Encoding = 0x03;
constexpr size_t kTagHeaderBytes = 10;
constexpr size_t kFrameHeaderBytes = 10;

void appendText(std::vector<uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// 28 bits as four bytes of 7 bits, most significant first.
void appendSyncsafe(std::vector<uint8_t>& out, uint32_t value) {
    // Shifts of 21, 14, 7 and 0 give four bytes, and any bits above 28 are dropped. For example,
    // 300 becomes 00 00 02 2C.
    for (int shift = 21; shift >= 0; shift -= 7) {
        out.push_back(static_cast<uint8_t>((value >> shift) & 0x7F));
    }
}

// One ID3v2.4 tag holding one frame: tag header, frame header, then the frame's bytes.
void appendTag(std::vector<uint8_t>& out, std::string_view frameId,
               const std::vector<uint8_t>& frame) {
    const auto frameSize = static_cast<uint32_t>(frame.size());
    appendText(out, "ID3");
    out.push_back(0x04);  // version 2.4
    out.push_back(0x00);  // revision
    out.push_back(0x00);  // flags
    // The tag size counts everything after the 10-byte tag header, which is the frame header plus
    // the frame body. For the PRIV frame that is 10 + 44 + 1 + 8 = 63, so the whole tag is 73
    // bytes.
    appendSyncsafe(out, frameSize + kFrameHeaderBytes);
    appendText(out, frameId);
    appendSyncsafe(out, frameSize);
    out.push_back(0x00);  // frame flags
    out.push_back(0x00);
    out.insert(out.end(), frame.begin(), frame.end());
}

}  // namespace

std::vector<uint8_t> packedAudioHeader(uint64_t timestamp, std::string_view title) {
    std::vector<uint8_t> out;
    out.reserve(2 * (kTagHeaderBytes + kFrameHeaderBytes) + kTimestampOwner.size() + 10 +
                title.size());

    std::vector<uint8_t> priv;
    appendText(priv, kTimestampOwner);
    priv.push_back(0x00);
    // Shifts run from 56 down to 0, which writes the most significant byte first.
    for (int shift = 56; shift >= 0; shift -= 8) {
        priv.push_back(static_cast<uint8_t>(timestamp >> shift));
    }
    appendTag(out, "PRIV", priv);

    // The tag size is the title plus its encoding byte and terminator, plus the frame header, and
    // it must fit in 28 syncsafe bits. Otherwise the TIT2 tag is left out.
    if (title.size() + 2 + kFrameHeaderBytes <= kMaxSyncsafe) {
        std::vector<uint8_t> text;
        text.reserve(title.size() + 2);
        text.push_back(kUtf8Encoding);
        appendText(text, title);
        text.push_back(0x00);
        appendTag(out, "TIT2", text);
    }
    return out;
}

uint64_t hlsTimestamp(uint64_t samples, uint32_t sampleRate) {
    if (sampleRate == 0) {
        return 0;
    }
    // samples * 90000 / rate without overflowing: whole seconds and the rest apart.
    const uint64_t ticks =
        samples / sampleRate * kClockRate + samples % sampleRate * kClockRate / sampleRate;
    // The remainder is below the rate, which is at most 2^32, so multiplying it by 90000 stays
    // under 2^49. For example, 1000 samples at 48000 Hz give 0 + 90000000 / 48000 = 1875 ticks.
    return ticks % kClockWrap;
}
