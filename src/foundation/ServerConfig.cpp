#include "foundation/ServerConfig.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "foundation/PathUtil.h"

std::shared_ptr<const MountConfig> ServerConfig::getMountConfig(const std::string& mount) const {
    if (auto it = mounts.find(mount); it != mounts.end()) {
        return it->second;
    }
    if (auto it = mounts.find("/*"); it != mounts.end()) {
        return it->second;
    }
    return nullptr;
}

std::shared_ptr<const MountConfig> ServerConfig::requireMountConfig(
    const std::string& mount) const {
    if (auto config = getMountConfig(mount)) {
        return config;
    }
    throw MountNotConfiguredException("Mount " + mount +
                                      " was not found in the configuration file.");
}

CustomHeaderPolicy ServerConfig::getCustomHeaders(const std::string& host, const std::string& mount,
                                                  const ListenSocketConfig& socket,
                                                  const std::string& origin) const {
    // An empty origin list admits every origin; otherwise the request's origin must equal one
    // entry exactly.
    auto allows = [&origin](const CustomHeadersConfig& level) {
        return level.allowedOrigins.empty() ||
               std::find(level.allowedOrigins.begin(), level.allowedOrigins.end(), origin) !=
                   level.allowedOrigins.end();
    };
    CustomHeaderPolicy policy{customHeaders.headerBlock, allows(customHeaders),
                              customHeaders.exposeHeaders};
    auto apply = [&](const CustomHeadersConfig* level) {
        if (level == nullptr) {
            return;
        }
        // Header blocks accumulate from broad to narrow. A refused origin at any level stays
        // refused, and the narrowest level's exposeHeaders replaces the earlier ones, even when it
        // is empty.
        policy.headerBlock += level->headerBlock;
        if (policy.originAllowed) {
            policy.originAllowed = allows(*level);
        }
        policy.exposeHeaders = level->exposeHeaders;
    };
    apply(socket.customHeaders.get());
    if (const auto name = virtualHostName(host)) {
        if (auto it = vhosts.find(*name); it != vhosts.end()) {
            apply(it->second.customHeaders.get());
        }
    }
    if (auto mountConfig = getMountConfig(mount)) {
        apply(mountConfig->customHeaders.get());
    }
    return policy;
}

bool ServerConfig::applyAlias(std::string& path) const {
    // Only an exact source match rewrites the path. The destination is not looked up again, so
    // aliases never chain.
    auto it = aliases.find(path);
    if (it == aliases.end()) {
        return false;
    }
    path = it->second.dest;
    return true;
}

VHostConfig& ServerConfig::vhost(const VHostConfig& host) {
    // operator[] finds or inserts by the case-insensitive name, and the copy then replaces every
    // field, so a later host of the same name wins.
    VHostConfig& stored = vhosts[host.hostname];
    stored = host;
    return stored;
}

void ServerConfig::setWebRoot(const std::string& path) {
    webRoot = std::filesystem::weakly_canonical(std::filesystem::path(path));
}

std::string ServerConfig::getEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
}

bool ServerConfig::isTrustedProxy(const std::string& address) const {
    return std::find(trustedProxies.begin(), trustedProxies.end(), address) != trustedProxies.end();
}

std::vector<std::string> ServerConfig::mountsOnlyTheAdministratorFeeds() const {
    std::vector<std::string> names;
    for (const auto& [name, mount] : mounts) {
        // A mount that has any other way in (its own password, a webhook or a relay) is left off
        // the list.
        if (!mount->password.empty() || !mount->streamAuthUrl.empty() || !mount->relayUrl.empty()) {
            continue;
        }
        // A mount named after a file under the web root plays that file.
        std::error_code ec;
        // canonicalUnderRoot gives empty for a name that leaves the web root or does not exist; ec
        // keeps is_regular_file from throwing.
        const std::filesystem::path file = canonicalUnderRoot(webRoot, name);
        if (!file.empty() && std::filesystem::is_regular_file(file, ec)) {
            continue;
        }
        names.push_back(name);
    }
    return names;
}

bool ServerConfig::admitsSomeSource() const {
    if (!adminPassword.empty()) {
        return true;
    }
    return std::any_of(mounts.begin(), mounts.end(), [](const auto& entry) {
        return !entry.second->password.empty() || !entry.second->streamAuthUrl.empty();
    });
}
