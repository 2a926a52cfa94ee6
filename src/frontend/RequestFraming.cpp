#include "frontend/RequestFraming.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "foundation/HeaderFields.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// A method name: one or more token characters.
bool isToken(std::string_view text) {
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               kSymbols.find(c) != std::string_view::npos;
    });
}

// One or more decimal digits.
bool isNumber(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

EmptyLines leadingEmptyLines(std::string_view buffer, std::size_t most) {
    EmptyLines empty;
    while (empty.lines < most) {
        const std::string_view rest = buffer.substr(empty.bytes);
        if (rest.starts_with("\n")) {
            empty.bytes += 1;
        } else if (rest.starts_with("\r\n")) {
            empty.bytes += 2;
        } else {
            break;
        }
        ++empty.lines;
    }
    return empty;
}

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
    std::optional<ContentLength> contentLength;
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
            const ContentLength length = parseContentLengthValue(value);
            if (length.kind == ContentLengthKind::Invalid ||
                (contentLength && *contentLength != length)) {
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
        // A length we cannot count is larger than any body we take or drop.
        return {BodyFraming::ContentLength, contentLength->kind == ContentLengthKind::TooLarge
                                                ? kUncountableBodyLength
                                                : contentLength->length};
    }
    return {};
}

std::optional<RequestLineWords> splitRequestLine(std::string_view line) {
    while (!line.empty() && (isBlank(line.back()) || line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    std::string_view words[3];
    std::size_t count = 0;
    while (!line.empty()) {
        if (count == 3) {
            return std::nullopt;  // a fourth word
        }
        const std::size_t space = line.find(' ');
        words[count++] = line.substr(0, space);
        line = space == std::string_view::npos ? std::string_view()
                                               : line.substr(line.find_first_not_of(' ', space));
    }
    if (count != 3 || words[0].empty()) {
        return std::nullopt;
    }
    const RequestLineWords split{words[0], words[1], words[2]};
    if (std::any_of(split.target.begin(), split.target.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return std::nullopt;
    }
    return split;
}

bool isTargetFormOf(std::string_view method, std::string_view target) {
    return target.starts_with('/') || splitAbsoluteTarget(target).has_value() ||
           (method == "OPTIONS" && target == "*") || method == "CONNECT";
}

RequestProtocol readRequestProtocol(std::string_view method, std::string_view version) {
    if (!isToken(method)) {
        return RequestProtocol::Malformed;
    }
    constexpr std::string_view kName = "HTTP/";
    if (!version.starts_with(kName)) {
        return RequestProtocol::Malformed;
    }
    const std::string_view number = version.substr(kName.size());
    const size_t dot = number.find('.');
    const std::string_view major = number.substr(0, dot);
    const std::string_view minor =
        dot == std::string_view::npos ? std::string_view("0") : number.substr(dot + 1);
    if (!isNumber(major) || !isNumber(minor)) {
        return RequestProtocol::Malformed;
    }
    if (major.find_first_not_of('0') == std::string_view::npos ||
        major.substr(major.find_first_not_of('0')) != "1") {
        return RequestProtocol::Unsupported;
    }
    return minor.find_first_not_of('0') == std::string_view::npos ? RequestProtocol::HTTP10
                                                                  : RequestProtocol::HTTP11;
}

std::optional<AbsoluteTarget> splitAbsoluteTarget(std::string_view target) {
    const size_t separator = target.find("://");
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string scheme = toLowerASCII(target.substr(0, separator));
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    const std::string_view afterScheme = target.substr(separator + 3);
    const size_t end = afterScheme.find_first_of("/?#");
    AbsoluteTarget split{afterScheme.substr(0, end), "/"};
    if (end != std::string_view::npos && afterScheme[end] != '#') {
        split.rest = afterScheme.substr(end);  // "?query" alone is the root's
    }
    return split;
}

HostRule checkHostRule(std::string_view headerBlock, RequestProtocol protocol,
                       std::optional<std::string_view> absoluteAuthority) {
    const std::vector<std::string_view> fields = fieldLineValues(headerBlock, "host");
    if (fields.size() > 1) {
        return HostRule::Repeated;
    }
    if (fields.empty() && protocol == RequestProtocol::HTTP11) {
        return HostRule::Missing;
    }
    // The field must name a host even when the target's authority stands in for it: whoever
    // reads the request the other way round would take the field's "host".
    if (!fields.empty() && !hostOfAuthority(fields.front())) {
        return HostRule::Invalid;
    }
    if (absoluteAuthority) {
        // A URL names a host: an empty one is no URL of ours.
        const auto host = hostOfAuthority(*absoluteAuthority);
        return host && !host->empty() ? HostRule::Valid : HostRule::Invalid;
    }
    return HostRule::Valid;
}

namespace {

// The tokens of a Connection value, lowered: "keep-alive", "close" and whether either is there.
struct ConnectionOptions {
    bool keepAlive = false;
    bool close = false;
};

ConnectionOptions readConnectionOptions(std::string_view connectionTokens) {
    ConnectionOptions options;
    while (!connectionTokens.empty()) {
        const size_t comma = connectionTokens.find(',');
        const std::string token = toLowerASCII(trimWhitespace(connectionTokens.substr(0, comma)));
        options.close |= token == "close";
        options.keepAlive |= token == "keep-alive";
        connectionTokens = comma == std::string_view::npos ? std::string_view()
                                                           : connectionTokens.substr(comma + 1);
    }
    return options;
}

}  // namespace

bool asksToKeepAlive(std::string_view connectionTokens) {
    const ConnectionOptions options = readConnectionOptions(connectionTokens);
    return options.keepAlive && !options.close;
}

bool clientEndsAfterRequest(std::string_view connectionTokens, RequestProtocol protocol) {
    const ConnectionOptions options = readConnectionOptions(connectionTokens);
    return options.close || (protocol == RequestProtocol::HTTP10 && !options.keepAlive);
}
