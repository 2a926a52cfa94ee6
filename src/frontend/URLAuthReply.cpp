#include "frontend/URLAuthReply.h"

#include <charconv>
#include <string>

#include "foundation/HeaderFields.h"
#include "foundation/URI.h"

std::string expectedAuthLine(std::string_view configured) {
    return configured.empty() ? std::string("icecast-auth-user: 1") : toLowerASCII(configured);
}

bool urlAuthReplyAdmits(std::string_view expectedLine, std::string_view headerBlock,
                        std::string_view body) {
    if (toLowerASCII(headerBlock).find(expectedLine) != std::string::npos) {
        return true;
    }
    return body.find(expectedLine) != std::string_view::npos;
}

void copyInstructionHeaders(const HeaderMap& reply, HeaderMap& request) {
    for (const char* name : kInstructionHeaders) {
        if (auto it = reply.find(name); it != reply.end()) {
            request[name] = it->second;
        }
    }
}

std::optional<int> customRefusalStatus(std::string_view text) {
    int status = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, status);
    // from_chars takes no sign or space, but a leading "-" would parse: refused by the range.
    if (text.empty() || ec != std::errc() || ptr != end || status < 100 || status > 599) {
        return std::nullopt;
    }
    return status;
}

bool isAllowedAuthRedirect(std::string_view target) {
    if (target.empty()) {
        return false;
    }
    for (unsigned char c : target) {
        // Browsers drop tabs and line breaks inside a URL ("java\tscript:"), and a space
        // before a scheme: none belongs in a Location.
        if (c <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    const URI uri{std::string(target)};
    if (!uri.valid()) {
        return false;
    }
    const std::string scheme = toLowerASCII(uri.scheme());
    if (scheme.empty()) {
        return true;
    }
    return (scheme == "http" || scheme == "https") && !uri.host().empty();
}
