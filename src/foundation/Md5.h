#pragma once

#include <string>
#include <string_view>

// MD5 digest as 32 upper-case hexadecimal digits (names cache files).
std::string md5Hex(std::string_view bytes);
