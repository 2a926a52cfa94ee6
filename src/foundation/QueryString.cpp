#include "foundation/QueryString.h"

#include <algorithm>

#include "foundation/HeaderFields.h"
#include "foundation/URI.h"

namespace {

// A query's names and values lose every white-space character around them, VT and FF too
// (unlike a header field's value, which loses spaces and tabs only).
std::string_view trimQueryPart(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string unescapeQueryPart(std::string_view text) {
    std::string s(text);
    std::replace(s.begin(), s.end(), '+', ' ');
    return uriUnescape(s);
}

bool isPasswordName(std::string_view raw) {
    const std::string name = queryParameterName(raw);
    return name == "pass" || name == "password";
}

// Copies one query (no space in it) to out, with "***" for password values.
void appendRedactedQuery(std::string_view query, std::string& out) {
    while (true) {
        const size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const size_t eq = piece.find('=');
        // A piece with a second "=" is not read at all; hiding it too costs nothing.
        if (eq != std::string_view::npos && isPasswordName(piece.substr(0, eq))) {
            out.append(piece.substr(0, eq + 1));
            out += "***";
        } else {
            out.append(piece);
        }
        if (amp == std::string_view::npos) {
            return;
        }
        out.push_back('&');
        query.remove_prefix(amp + 1);
    }
}

}  // namespace

std::string queryParameterName(std::string_view raw) {
    return unescapeQueryPart(trimQueryPart(toLowerASCII(raw)));
}

void parseQueryParameters(std::string_view text, HeaderMap& params) {
    while (!text.empty()) {
        const size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) {
            continue;
        }
        params[queryParameterName(piece.substr(0, eq))] =
            unescapeQueryPart(trimQueryPart(piece.substr(eq + 1)));
    }
}

std::string redactPasswordParameters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t question = text.find('?');
        out.append(text.substr(0, question));
        if (question == std::string_view::npos) {
            break;
        }
        out.push_back('?');
        text.remove_prefix(question + 1);
        const size_t space = text.find(' ');
        appendRedactedQuery(text.substr(0, space), out);
        text.remove_prefix(space == std::string_view::npos ? text.size() : space);
    }
    return out;
}
