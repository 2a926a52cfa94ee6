/*
 * Parses a comma-separated no-proxy list and tests host names against it.
 */
#include <algorithm>

#include <boost/algorithm/string.hpp>

#include "foundation/ConfigRecords.h"

void ProxyConfig::setNoProxy(const std::string& list) {
    noProxy.clear();
    std::vector<std::string> parts;
    boost::split(parts, list, boost::is_any_of(","));
    for (auto& p : parts) {
        boost::trim(p);
        noProxy.push_back(p);
    }
}

// A host is exempt only when it equals a trimmed entry exactly and with the same letter case;
// there is no suffix or wildcard matching.
bool ProxyConfig::isNoProxyHost(const std::string& h) const {
    return std::find(noProxy.begin(), noProxy.end(), h) != noProxy.end();
}
