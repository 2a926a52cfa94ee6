/*
 * Keeps one level's extra header lines and the joined text that is sent for them in step.
 */
#include "foundation/CustomHeadersConfig.h"

void CustomHeadersConfig::addHeader(const std::string& name, const std::string& value) {
    headers[name] = value;
    // The whole block is rebuilt from the map, so a repeated name leaves only its latest line.
    headerBlock.clear();
    for (const auto& [n, v] : headers) {
        headerBlock += n;
        headerBlock += ": ";
        headerBlock += v;
        headerBlock += "\r\n";
    }
}
