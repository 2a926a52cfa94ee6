#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CustomHeadersConfig.h"

struct ListenSocketConfig {
    std::string bindAddress;
    int32_t port = 0;
    bool tls = false;
    std::shared_ptr<const CustomHeadersConfig> customHeaders;

    ListenSocketConfig() = default;
    ListenSocketConfig(std::string address, int32_t p, bool t)
        : bindAddress(std::move(address)), port(p), tls(t) {}
    void setCustomHeaders(std::shared_ptr<const CustomHeadersConfig> h) {
        customHeaders = std::move(h);
    }
};

struct VHostConfig {
    std::string hostname;
    std::string sslCertificate;
    std::string sslPrivateKey;
    std::shared_ptr<const CustomHeadersConfig> customHeaders;

    void setSslCertificate(const std::string& v) { sslCertificate = v; }
    void setSslPrivateKey(const std::string& v) { sslPrivateKey = v; }
    void setCustomHeaders(std::shared_ptr<const CustomHeadersConfig> h) {
        customHeaders = std::move(h);
    }
};

struct AliasConfig {
    std::string source;
    std::string dest;
};

// The outgoing HTTP proxy (configuration or HTTP_PROXY / NO_PROXY).
struct ProxyConfig {
    std::string host;
    uint16_t port = 8080;
    std::string username;
    std::string password;
    std::vector<std::string> noProxy;

    // Empties the list and refills it from comma-separated entries, each trimmed, empty
    // ones included (they match no real host name).
    void setNoProxy(const std::string& list);
    // Exact, case-sensitive match of a host against the list: no wildcards, no domain
    // suffixes, no ports.
    bool isNoProxyHost(const std::string& host) const;
};
