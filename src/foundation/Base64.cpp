/*
 * Converts bytes to and from base64 text with one alphabet string for encoding and a 256-entry
 * reverse table, built from it at compile time, for decoding. base64Encode packs each three input
 * bytes into a 24-bit value and emits four 6-bit indices, padding a final one or two bytes with
 * "=". base64Decode shifts 6 bits per character into an accumulator and emits a byte whenever 8
 * are held. base64DecodeStrict checks length, padding and characters first, then hands the
 * unpadded body to base64Decode.
 */
#include "foundation/Base64.h"

#include <array>

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every entry starts at -1 so that a lookup tells the 64 alphabet characters (mapped to their
// index) apart from everything else, "=" included.
constexpr std::array<int8_t, 256> makeTable() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) {
        v = -1;
    }
    for (size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr auto kTable = makeTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v =
            (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One or two bytes are left over; for "M" (0x4D), v is 0x4D0000, giving indices 19 and 16 and
    // so "TQ==".
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (rest == 2) {
            v |= uint8_t(bytes[i + 1]) << 8;
        }
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        int v = kTable[c];
        if (v < 0) {
            break;
        }
        // High bits fall off the left of acc harmlessly: at most 13 bits are pending after a
        // shift, and only those are read.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Leftover bits fewer than 8 are dropped: "TQ" gives 12 bits, one byte "M" and 4 unused bits.
    return out;
}

bool base64DecodeStrict(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) {
        return false;
    }
    size_t padding = 0;
    // At most two "=" are taken as padding; "====" leaves the body "==", which the table check
    // below refuses.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::string_view body = text.substr(0, text.size() - padding);
    for (unsigned char c : body) {
        if (kTable[c] < 0) {
            return false;
        }
    }
    out = base64Decode(body);
    return true;
}
