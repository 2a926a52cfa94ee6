#include "foundation/HeaderFields.h"

namespace {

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

void parseHeaderBlock(std::string_view block, HeaderMap& headers) {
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
        std::string name(trimWhitespace(toLowerASCII(line.substr(0, colon))));
        headers[std::move(name)] = std::string(trimWhitespace(line.substr(colon + 1)));
    }
}
