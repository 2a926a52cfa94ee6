#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// MIME type of a file extension given with its dot (".html"); "application/octet-stream" when
// unknown. The lookup is case-sensitive.
const std::string& lookupMIMEType(const std::string& extension);

// File extension (no dot) for a content type; "unknown" when unknown.
const std::string& extensionForContentType(const std::string& contentType);

// The bare type of a Content-Type value: the first ";"-separated part that is not a charset.
std::string stripContentTypeParameters(const std::string& contentType);

// The current time as an HTTP date, e.g. "Tue, 05 Mar 2024 07:08:09 GMT".
std::string formatHTTPDate();
// The same for a given time in seconds since 1970.
std::string formatHTTPDate(long long secondsSinceEpoch);

// Splits at `sep`, runs of separators counting as one (like a compressing split: a leading
// separator still yields one empty first part).
std::vector<std::string_view> splitCompress(std::string_view text, char sep);
