#include "client/RequestFields.h"

#include <array>
#include <string_view>

#include <boost/algorithm/string.hpp>

namespace {

bool isConnectionField(const std::string& name, const std::vector<std::string>& listed) {
    static const std::array<const char*, 11> fields = {"host",
                                                       "connection",
                                                       "keep-alive",
                                                       "proxy-connection",
                                                       "proxy-authenticate",
                                                       "te",
                                                       "trailer",
                                                       "transfer-encoding",
                                                       "proxy-authorization",
                                                       "upgrade",
                                                       "content-length"};
    for (const char* field : fields) {
        if (boost::iequals(name, field)) {
            return true;
        }
    }
    for (const auto& token : listed) {
        if (boost::iequals(name, token)) {
            return true;
        }
    }
    return false;
}

bool hasLineBreakOrNul(const std::string& text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// Field names that the caller's own "Connection" field declares connection-specific.
std::vector<std::string> connectionTokens(const std::map<std::string, std::string>& headers) {
    std::vector<std::string> tokens;
    for (const auto& [name, value] : headers) {
        if (boost::iequals(name, "connection")) {
            std::vector<std::string> parts;
            boost::split(parts, value, boost::is_any_of(","));
            for (auto& part : parts) {
                boost::trim(part);
                if (!part.empty()) {
                    tokens.push_back(part);
                }
            }
        }
    }
    return tokens;
}

}  // namespace

std::string authorityHost(const std::string& host) {
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]";
    }
    return host;
}

std::vector<std::pair<std::string, std::string>> forwardableFields(
    const std::map<std::string, std::string>& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::vector<std::string> listed = connectionTokens(headers);
    for (const auto& [name, value] : headers) {
        if (name.empty() || isConnectionField(name, listed) || hasLineBreakOrNul(name) ||
            hasLineBreakOrNul(value)) {
            continue;
        }
        out.emplace_back(name, value);
    }
    return out;
}
