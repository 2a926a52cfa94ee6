/*
 * Reduces a URL to its loggable text without parsing it, then escapes the result with
 * escapeLogValue.
 */
#include "client/LogSafeURL.h"

#include "logger/Logger.h"

std::string urlForLog(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    std::string out;
    size_t authority = url.find("//");
    if (authority == std::string_view::npos) {
        out.assign(url);
    } else {
        authority += 2;
        size_t authorityEnd = url.find('/', authority);
        if (authorityEnd == std::string_view::npos) {
            authorityEnd = url.size();
        }
        size_t at = url.substr(authority, authorityEnd - authority).rfind('@');
        out.assign(url.substr(0, authority));
        out.append(url.substr(at == std::string_view::npos ? authority : authority + at + 1));
    }
    return escapeLogValue(out);
}
