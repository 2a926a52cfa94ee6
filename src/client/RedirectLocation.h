#pragma once

#include <string>

// The absolute URL a redirect's Location names. A relative reference ("/after", "next",
// "//host/path", "?page=2") is resolved against the URL of the request it answers, as HTTP
// asks for it (RFC 9110 section 10.2.2, RFC 3986 section 5.2); an absolute one comes back with
// its dot segments removed. Empty when the Location is empty or either text does not parse.
std::string resolveRedirectLocation(const std::string& requestURL, const std::string& location);
