/*
 * Builds form-encoded text: urlEncode escapes one name or value byte by byte, and encodeForm joins
 * a map's pairs with it, sorted by name. An empty map gives an empty string.
 */
#include "client/FormEncoding.h"

namespace {

bool passesUnchanged(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string urlEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (passesUnchanged(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // The high nibble comes first, then the low one. For example, byte 0x2F gives "%2F":
            // 0x2F >> 4 is 2 and 0x2F & 0x0f is 15, and hex[15] is 'F'.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
    return out;
}

std::string encodeForm(const std::map<std::string, std::string>& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) {
            out.push_back('&');
        }
        out += urlEncode(name);
        out.push_back('=');
        out += urlEncode(value);
    }
    return out;
}
