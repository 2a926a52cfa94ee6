/*
 * Chooses which of a caller's extra fields may go onto an outgoing request, keeping the map's
 * order, and brackets IPv6 hosts for an authority or Host field.
 */
#include "client/RequestFields.h"

#include <string_view>

#include <boost/algorithm/string.hpp>

#include "foundation/HeaderFields.h"

namespace {

// The fields that belong to the client itself: the hop-by-hop ones, those the caller's own
// Connection field lists, and the Host and framing it writes.
bool isConnectionField(const std::string& name, const std::vector<std::string>& listed) {
    if (isHopByHopField(name) || boost::iequals(name, "host") ||
        boost::iequals(name, "content-length")) {
        return true;
    }
    for (const auto& token : listed) {
        if (boost::iequals(name, token)) {
            return true;
        }
    }
    return false;
}

bool hasLineBreakOrNul(const std::string& text) {
    // The explicit length of 3 keeps the NUL in the set of characters; the literal alone would end
    // at it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

std::string authorityHost(const std::string& host) {
    // Any colon is taken to mean an IPv6 literal, so "::1" becomes "[::1]"; a host without a colon
    // comes back unchanged.
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]";
    }
    return host;
}

std::vector<std::pair<std::string, std::string>> forwardableFields(
    const std::map<std::string, std::string>& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    // The names listed in Connection are read once, before the loop, and each name is then matched
    // against them without regard to case.
    const std::vector<std::string> listed = connectionFieldTokens(headers);
    for (const auto& [name, value] : headers) {
        if (name.empty() || isConnectionField(name, listed) || hasLineBreakOrNul(name) ||
            hasLineBreakOrNul(value)) {
            continue;
        }
        out.emplace_back(name, value);
    }
    return out;
}
