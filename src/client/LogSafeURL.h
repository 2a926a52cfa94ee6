#pragma once

#include <string>
#include <string_view>

// The form of a URL written to logs: user info (credentials) and the query and fragment
// (tokens, form values) are left out, control bytes and quotes escaped. Works on the text
// alone, so that an URL which does not parse is shown the same way.
std::string urlForLog(std::string_view url);
