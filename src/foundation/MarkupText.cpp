#include "foundation/MarkupText.h"

#include <cstdint>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What starts at one position: a whole character, or the longest ill-formed prefix that a
// well-formed sequence could have begun with (at least one byte).
struct Utf8Step {
    std::size_t length;
    bool valid;
    uint32_t codePoint;
};

// The well-formed sequences are those of the Unicode standard's table 3-7: the second byte's
// range depends on the first (no overlong forms, no surrogates, nothing above U+10FFFF).
Utf8Step decodeAt(std::string_view text, std::size_t i) {
    const auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byteAt(i);
    if (lead < 0x80) {
        return {1, true, lead};
    }
    std::size_t trailing = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    uint32_t codePoint = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        codePoint = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        codePoint = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {1, false, 0};
    }
    for (std::size_t k = 1; k <= trailing; ++k) {
        if (i + k >= text.size() || byteAt(i + k) < low || byteAt(i + k) > high) {
            return {k, false, 0};
        }
        codePoint = (codePoint << 6) | (byteAt(i + k) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {trailing + 1, true, codePoint};
}

// Copies the characters that `keep` accepts, each ill-formed part replaced by U+FFFD.
template <class Keep>
std::string repair(std::string_view text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Step step = decodeAt(text, i);
        if (!step.valid) {
            out += kReplacement;
        } else if (keep(step.codePoint)) {
            out.append(text.substr(i, step.length));
        }
        i += step.length;
    }
    return out;
}

bool isXmlCharacter(uint32_t c) {
    if (c < 0x20) {
        return c == '\t' || c == '\n' || c == '\r';
    }
    if (c >= 0x7F && c <= 0x9F) {
        return false;
    }
    return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

std::string validUtf8(std::string_view text) {
    return repair(text, [](uint32_t) { return true; });
}

std::string xmlCharacters(std::string_view text) {
    return repair(text, isXmlCharacter);
}

std::string escapeXmlText(std::string_view text) {
    const std::string safe = xmlCharacters(text);
    if (!safe.empty() && safe.find_first_not_of(' ') == std::string::npos) {
        return "&#32;" + std::string(safe.size() - 1, ' ');
    }
    return htmlEscape(safe);
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}
