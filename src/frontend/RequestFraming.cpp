#include "frontend/RequestFraming.h"

#include <optional>

#include "foundation/HeaderFields.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::size_t findHeaderBlockEnd(std::string_view buffer) {
    if (buffer.substr(0, 1) == "\n") {
        return 1;
    }
    if (buffer.substr(0, 2) == "\r\n") {
        return 2;
    }
    for (std::size_t pos = buffer.find('\n'); pos != std::string_view::npos;
         pos = buffer.find('\n', pos + 1)) {
        if (buffer.substr(pos + 1, 1) == "\n") {
            return pos + 2;
        }
        if (buffer.substr(pos + 1, 2) == "\r\n") {
            return pos + 3;
        }
    }
    return std::string_view::npos;
}

RequestFraming readRequestFraming(std::string_view headerBlock) {
    constexpr RequestFraming ambiguous{BodyFraming::Ambiguous, 0};
    std::optional<uint64_t> contentLength;
    int transferEncodings = 0;
    bool chunked = false;
    std::size_t pos = 0;
    while (pos < headerBlock.size()) {
        std::size_t end = headerBlock.find('\n', pos);
        if (end == std::string_view::npos) {
            end = headerBlock.size();
        }
        std::string_view line = headerBlock.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.find('\r') != std::string_view::npos) {
            return ambiguous;  // a bare CR: some readers end the line there
        }
        if (line.empty()) {
            break;  // the blank line that ends the block
        }
        if (isBlank(line.front())) {
            return ambiguous;  // a folded line continues the field above it for some readers
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;  // not a field; the header map skips it too
        }
        const std::string_view rawName = line.substr(0, colon);
        if (trimWhitespace(rawName).size() != rawName.size()) {
            // Whitespace before the colon (or a name that starts with a form feed): the header
            // map trims it off, another reader may not.
            return ambiguous;
        }
        const std::string name = toLowerASCII(rawName);
        const std::string_view value = trimWhitespace(line.substr(colon + 1));
        if (name == "content-length") {
            std::optional<uint64_t> length = parseContentLengthValue(value);
            if (!length || (contentLength && *contentLength != *length)) {
                return ambiguous;
            }
            contentLength = length;
        } else if (name == "transfer-encoding") {
            // Every coding of every line counts; the body is chunked only when "chunked" is
            // the one coding.
            std::size_t start = 0;
            while (start <= value.size()) {
                std::size_t comma = value.find(',', start);
                if (comma == std::string_view::npos) {
                    comma = value.size();
                }
                ++transferEncodings;
                chunked =
                    toLowerASCII(trimWhitespace(value.substr(start, comma - start))) == "chunked";
                start = comma + 1;
            }
        }
    }
    if (transferEncodings > 0) {
        if (contentLength || transferEncodings != 1 || !chunked) {
            return ambiguous;
        }
        return {BodyFraming::Chunked, 0};
    }
    if (contentLength) {
        return {BodyFraming::ContentLength, *contentLength};
    }
    return {};
}
