#pragma once

#include <map>
#include <string>
#include <vector>

// Extra response header lines and CORS rules of one configuration level
// (global, listen socket, virtual host or mount).
struct CustomHeadersConfig {
    std::map<std::string, std::string> headers;
    std::vector<std::string> allowedOrigins;  // empty: every origin allowed at this level
    std::string exposeHeaders;
    std::string headerBlock;  // "name: value\r\n" lines in ascending name order

    void addHeader(const std::string& name, const std::string& value);
};

// The merge of all levels that apply to one request.
struct CustomHeaderPolicy {
    std::string headerBlock;
    bool originAllowed = true;
    std::string exposeHeaders;
};
