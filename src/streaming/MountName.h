#pragma once

#include <string_view>

// A mount name becomes a file path, a URL and a Redis key, so only a plain shape is let in:
// "/" followed by one or more "/"-separated segments of visible characters (bytes from 0x80
// up are taken as parts of UTF-8 characters), none of them empty, "." or "..".
bool isValidMountName(std::string_view mount);
