#pragma once

#include <string>
#include <string_view>

// Standard alphabet with "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// Decodes from the start and stops silently at "=" or the first character outside the alphabet.
std::string base64Decode(std::string_view text);
// Strict form for credentials: false when the text is not well-formed base64.
bool base64DecodeStrict(std::string_view text, std::string& out);
