#include "client/ResponseFraming.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "foundation/HeaderFields.h"

namespace {

// The values of a Content-Length list, trimmed, empty ones included: a length repeated is one
// length, but a list with a hole in it is none.
std::vector<std::string_view> lengthValues(std::string_view value) {
    std::vector<std::string_view> elements;
    while (true) {
        const std::size_t comma = value.find(',');
        elements.push_back(trimWhitespace(value.substr(0, comma)));
        if (comma == std::string_view::npos) {
            return elements;
        }
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

ResponseFraming readResponseFraming(std::string_view headerBlock, const HeaderMap& fields) {
    constexpr ResponseFraming refused{ResponseBodyEnd::Refused, 0};
    const bool hasLength = fields.contains("content-length");
    if (fields.contains("transfer-encoding")) {
        if (hasLength) {
            return refused;
        }
        // Empty elements of the list are none: "chunked," is chunked.
        const std::string joined = joinedFieldValues(headerBlock, "transfer-encoding");
        const std::vector<std::string_view> codings = listElements(joined);
        const auto chunked = std::count_if(codings.begin(), codings.end(), [](auto coding) {
            return toLowerASCII(coding) == "chunked";
        });
        if (chunked > 1) {
            return refused;  // chunks inside chunks
        }
        if (chunked == 0 || toLowerASCII(codings.back()) != "chunked") {
            return {};
        }
        return {ResponseBodyEnd::AtLastChunk, 0};
    }
    if (!hasLength) {
        return {};
    }
    const std::string joined = joinedFieldValues(headerBlock, "content-length");
    std::optional<ContentLength> length;
    for (std::string_view value : lengthValues(joined)) {
        const ContentLength one = parseContentLengthValue(value);
        if (one.kind == ContentLengthKind::Invalid || (length && *length != one)) {
            return refused;
        }
        length = one;
    }
    if (length->kind == ContentLengthKind::TooLarge) {
        return {};  // a length we cannot count never ends: the body runs until the close
    }
    return {ResponseBodyEnd::AtLength, length->length};
}
