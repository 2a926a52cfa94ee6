#include "foundation/HeaderFields.h"

#include <algorithm>
#include <array>

namespace {

char lowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (lowerASCII(c) >= 'a' && lowerASCII(c) <= 'f');
}

// A character of a host name as URLs write it: unreserved or a sub-delimiter. A
// percent-encoded octet is checked by the caller.
bool isHostCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) {
        return true;
    }
    return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Optional white space is spaces and tabs; line ends are trimmed with it. Other control
// characters (VT, FF) are not white space in HTTP: a value that holds them keeps them.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerASCII(x) == lowerASCII(y);
           });
}

// A registered name: host characters and percent-encoded octets.
bool isRegisteredName(std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%') {
            if (i + 2 >= name.size() || !isHexDigit(name[i + 1]) || !isHexDigit(name[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!isHostCharacter(name[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

const std::string& headerOr(const HeaderMap& fields, const std::string& name,
                            const std::string& fallback) {
    auto it = fields.find(name);
    return it == fields.end() ? fallback : it->second;
}

const std::string& headerOrEmpty(const HeaderMap& fields, const std::string& name) {
    static const std::string empty;
    return headerOr(fields, name, empty);
}

bool isHopByHopField(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kHopByHop = {"connection",
                                                                  "keep-alive",
                                                                  "proxy-authenticate",
                                                                  "proxy-authorization",
                                                                  "proxy-connection",
                                                                  "te",
                                                                  "trailer",
                                                                  "transfer-encoding",
                                                                  "upgrade"};
    for (std::string_view hop : kHopByHop) {
        if (equalsIgnoringCase(name, hop)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> connectionFieldTokens(const HeaderMap& fields) {
    std::vector<std::string> tokens;
    for (const auto& [name, value] : fields) {
        if (!equalsIgnoringCase(name, "connection")) {
            continue;
        }
        for (std::string_view token : listElements(value)) {
            tokens.push_back(toLowerASCII(token));
        }
    }
    return tokens;
}

std::vector<std::string_view> listElements(std::string_view value) {
    std::vector<std::string_view> elements;
    while (true) {
        const size_t comma = value.find(',');
        const std::string_view element = trimWhitespace(value.substr(0, comma));
        if (!element.empty()) {
            elements.push_back(element);
        }
        if (comma == std::string_view::npos) {
            return elements;
        }
        value.remove_prefix(comma + 1);
    }
}

bool isToken(std::string_view text) {
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               kSymbols.find(c) != std::string_view::npos;
    });
}

std::optional<std::string_view> hostOfAuthority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view rest;
    if (authority.starts_with('[')) {
        // An IP literal: hexadecimal digits, colons and dots (an IPv4 tail), or a future form
        // made of host characters.
        const size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) {
            return std::nullopt;
        }
        const std::string_view literal = authority.substr(1, close - 1);
        if (!std::all_of(literal.begin(), literal.end(),
                         [](char c) { return isHostCharacter(c) || c == ':'; })) {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        const size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            rest = authority.substr(colon);
        }
        if (!isRegisteredName(host)) {
            return std::nullopt;
        }
    }
    if (!rest.empty() &&
        (rest.front() != ':' || !std::all_of(rest.begin() + 1, rest.end(), isDigit))) {
        return std::nullopt;
    }
    return host;
}

std::optional<std::string_view> virtualHostName(std::string_view authority) {
    std::optional<std::string_view> host = hostOfAuthority(authority);
    if (host && host->ends_with('.')) {
        host->remove_suffix(1);  // the root of the DNS tree, not a part of the name
    }
    return host;
}

bool HostNameLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return lowerASCII(x) < lowerASCII(y);
    });
}

ContentLength parseContentLengthValue(std::string_view value) {
    if (value.empty() || !std::all_of(value.begin(), value.end(), isDigit)) {
        return {ContentLengthKind::Invalid, 0, {}};
    }
    uint64_t length = 0;
    for (char c : value) {
        const auto digit = static_cast<uint64_t>(c - '0');
        if (length > (UINT64_MAX - digit) / 10) {
            return {ContentLengthKind::TooLarge, 0, value.substr(value.find_first_not_of('0'))};
        }
        length = length * 10 + digit;
    }
    return {ContentLengthKind::Valid, length, {}};
}

bool isForbiddenFieldByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

std::string_view trimWhitespace(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string toLowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lowerASCII(c);
    }
    return out;
}

namespace {

// Calls `field(name, value)` for each "name: value" line of a header block, in order, both
// trimmed and as written (views into the block); lines without ":", and lines whose name is
// no token, are skipped. White space between the name and the colon is trimmed: a request
// with it is refused before its fields are used, and a proxy takes it off a response (RFC 9112
// section 5.1), so that a response reads as that proxy passes it on.
template <typename Field>
void forEachFieldLine(std::string_view block, Field&& field) {
    size_t pos = 0;
    while (pos < block.size()) {
        size_t end = block.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            end = block.size();
        }
        std::string_view line = block.substr(pos, end - pos);
        pos = end + 1;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = trimWhitespace(line.substr(0, colon));
        if (!isToken(name)) {
            continue;
        }
        field(name, trimWhitespace(line.substr(colon + 1)));
    }
}

// The same with the name lower-cased.
template <typename Field>
void forEachField(std::string_view block, Field&& field) {
    forEachFieldLine(block, [&field](std::string_view name, std::string_view value) {
        field(toLowerASCII(name), value);
    });
}

}  // namespace

void parseHeaderBlock(std::string_view block, HeaderMap& headers) {
    forEachField(block, [&headers](std::string name, std::string_view value) {
        headers[std::move(name)] = std::string(value);
    });
}

std::vector<std::string_view> fieldLineValues(std::string_view block, std::string_view name) {
    std::vector<std::string_view> values;
    forEachFieldLine(block, [&](std::string_view fieldName, std::string_view value) {
        if (equalsIgnoringCase(fieldName, name)) {
            values.push_back(value);
        }
    });
    return values;
}

std::string joinedFieldValues(std::string_view block, std::string_view name) {
    std::string joined;
    bool first = true;
    forEachField(block, [&](const std::string& fieldName, std::string_view value) {
        if (fieldName != name) {
            return;
        }
        if (!first) {
            joined += ", ";
        }
        first = false;
        joined += value;
    });
    return joined;
}
