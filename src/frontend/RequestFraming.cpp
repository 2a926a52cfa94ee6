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

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// What the Transfer-Encoding fields of a request name, over all their lines.
struct TransferCodings {
    bool present = false;  // a Transfer-Encoding line
    int chunked = 0;       // codings named "chunked"
    bool chunkedLast = false;
    bool unsupported = false;  // a coding other than "chunked"
    // An element that is no coding (no token), or a line that names none (empty, or commas
    // only): a reader that takes one line of several, the first or the last, reads another
    // list than ours.
    bool malformed = false;

    // One line's value. Its empty elements are none.
    void addLine(std::string_view value) {
        present = true;
        const std::vector<std::string_view> elements = listElements(value);
        malformed |= elements.empty();
        for (std::string_view element : elements) {
            add(element);
        }
    }

  private:
    void add(std::string_view element) {
        const std::string coding = toLowerASCII(element);
        chunkedLast = coding == "chunked";
        if (chunkedLast) {
            ++chunked;
            return;
        }
        // A coding's name may be followed by parameters.
        if (isToken(trimWhitespace(std::string_view(coding).substr(0, coding.find(';'))))) {
            unsupported = true;
        } else {
            malformed = true;
        }
    }
};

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
    TransferCodings codings;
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
        if (std::any_of(line.begin(), line.end(), isForbiddenFieldByte)) {
            return ambiguous;  // a bare CR, a NUL, a VT...: readers take them differently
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
        if (!isToken(rawName)) {
            // White space before the colon or inside the name, a separator, a byte above
            // ASCII, no name: one reader trims it or skips the line, another takes it for
            // the field it resembles.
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
            codings.addLine(value);  // every coding of every line counts, in order
        }
    }
    if (codings.present) {
        // Chunked other than once and last, or a list that names no coding: where the body
        // ends is unknown. Otherwise a coding we do not implement: the body cannot be read.
        if (contentLength || codings.malformed || codings.chunked > 1 ||
            (codings.chunked == 1 && !codings.chunkedLast)) {
            return ambiguous;
        }
        if (codings.unsupported) {
            return {BodyFraming::UnsupportedCoding, 0};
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
    // "HTTP/" DIGIT "." DIGIT and nothing more: "HTTP/1", "HTTP/01.1" or "HTTP/1.10" are no
    // version at all, which readers would each guess at in their own way.
    if (version.size() != 8 || !version.starts_with("HTTP/") || !isDigit(version[5]) ||
        version[6] != '.' || !isDigit(version[7])) {
        return RequestProtocol::Malformed;
    }
    if (version[5] != '1') {
        return RequestProtocol::Unsupported;
    }
    return version[7] == '0' ? RequestProtocol::HTTP10 : RequestProtocol::HTTP11;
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
    for (std::string_view element : listElements(connectionTokens)) {
        const std::string token = toLowerASCII(element);
        options.close |= token == "close";
        options.keepAlive |= token == "keep-alive";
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

bool expectsContinue(std::string_view expectations) {
    const std::vector<std::string_view> elements = listElements(expectations);
    return std::any_of(elements.begin(), elements.end(), [](std::string_view element) {
        return toLowerASCII(element) == "100-continue";
    });
}
