#pragma once

#include <map>
#include <string>
#include <string_view>

// Header fields as requests and responses carry them, whichever side of a connection reads
// them: the server's request reader and the client's response reader share one parser.

// Request and response header fields keyed by lower-case name; query parameters use it too.
using HeaderMap = std::map<std::string, std::string>;

// Adds the "name: value" lines of a header block to the map: names lower-cased and trimmed,
// values trimmed, a later duplicate replaces an earlier one; lines without ":" are skipped.
void parseHeaderBlock(std::string_view block, HeaderMap& headers);

// The value of a field, or `fallback` when the map has none; the result refers into the map or
// to `fallback`, so a temporary fallback is refused.
const std::string& headerOr(const HeaderMap& fields, const std::string& name,
                            const std::string& fallback);
const std::string& headerOr(const HeaderMap& fields, const std::string& name,
                            std::string&& fallback) = delete;
// The value of a field, or an empty string when the map has none.
const std::string& headerOrEmpty(const HeaderMap& fields, const std::string& name);

// Trims spaces and tabs (and line ends) at both ends.
std::string_view trimWhitespace(std::string_view text);
std::string toLowerASCII(std::string_view text);
