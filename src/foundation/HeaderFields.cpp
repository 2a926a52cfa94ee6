#include "foundation/HeaderFields.h"

#include <array>

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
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
        std::string_view list = value;
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view token = trimWhitespace(list.substr(0, comma));
            if (!token.empty()) {
                tokens.push_back(toLowerASCII(token));
            }
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    return tokens;
}

std::optional<uint64_t> parseContentLengthValue(std::string_view value) {
    if (value.empty() || value.size() > 18) {
        return std::nullopt;
    }
    uint64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    return length;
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
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

namespace {

// Calls `field(name, value)` for each "name: value" line of a header block, in order: the name
// lower-cased and trimmed, the value trimmed; lines without ":" are skipped.
template <typename Field>
void forEachField(std::string_view block, Field&& field) {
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
        field(std::string(trimWhitespace(toLowerASCII(line.substr(0, colon)))),
              trimWhitespace(line.substr(colon + 1)));
    }
}

}  // namespace

void parseHeaderBlock(std::string_view block, HeaderMap& headers) {
    forEachField(block, [&headers](std::string name, std::string_view value) {
        headers[std::move(name)] = std::string(value);
    });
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
