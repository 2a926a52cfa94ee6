// Reads the XML configuration file into a ServerConfig.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/AddressText.h"
#include "foundation/ConfigDocument.h"
#include "foundation/ConfigSchema.h"
#include "foundation/HeaderFields.h"
#include "foundation/PasswordHash.h"
#include "foundation/PathUtil.h"
#include "foundation/ServerConfig.h"
#include "foundation/URI.h"
#include "logger/Logger.h"

namespace pt = boost::property_tree;

namespace {

// The mounts while the file is read: a relay entry and a mount entry of the same name fill one
// record.
using MountRecords = std::map<std::string, std::shared_ptr<MountConfig>>;

constexpr const char* kDefaultLogDir = "/var/log/vemo";
constexpr const char* kDefaultCertificate = "/etc/vemo/certs/fullchain.pem";
constexpr uint64_t kDefaultLogSize = 10485760;

std::string text(const pt::ptree& node, const std::string& key, const std::string& fallback = {}) {
    return node.get<std::string>(pt::ptree::path_type(key, '.'), fallback);
}

// A number of the element's type. Values outside a numeric setting's range stop the load before
// anything is read (checkConfigElements), so the default comes only from an absent element or
// from the word a setting takes in place of a number ("auto").
template <typename T>
T number(const pt::ptree& node, const std::string& key, T fallback) {
    auto child = node.get_child_optional(pt::ptree::path_type(key, '.'));
    if (!child) {
        return fallback;
    }
    auto value = parseWholeNumber(child->data());
    if (!value || !std::in_range<T>(*value)) {
        return fallback;
    }
    return static_cast<T>(*value);
}

// "1", "0", "true" or "false", white space around allowed; anything else gives the default.
bool boolean(const pt::ptree& node, const std::string& key, bool fallback) {
    return node.get<bool>(pt::ptree::path_type(key, '.'), fallback);
}

// A password a client's is checked against: one that holds a hash is that hash without the
// white space around it (checkConfigElements refused it when anything else stands there).
std::string password(const pt::ptree& node, const std::string& key) {
    return configuredPassword(text(node, key));
}

bool flag(const pt::ptree& node, const std::string& key, const std::string& fallback) {
    return text(node, key, fallback) == "1";
}

bool intFlag(const pt::ptree& node, const std::string& key, int32_t fallback) {
    return number<int32_t>(node, key, fallback) != 0;
}

// Attribute and comment entries of the tree are not elements.
bool isElement(const std::string& name) {
    return name != "<xmlattr>" && name != "<xmlcomment>";
}

void readCustomHeaders(const pt::ptree& element, CustomHeadersConfig& headers) {
    for (const auto& [name, child] : element) {
        if (name == "add-header") {
            headers.addHeader(text(child, "<xmlattr>.name"), text(child, "<xmlattr>.value"));
        } else if (name == "cors") {
            for (const auto& [corsName, corsChild] : child) {
                if (corsName == "allow-origin") {
                    headers.allowedOrigins.push_back(corsChild.data());
                }
            }
        }
    }
    std::string expose = text(element, "cors.expose-headers");
    if (!expose.empty()) {
        headers.exposeHeaders = expose;
    }
}

std::shared_ptr<CustomHeadersConfig> readOptionalCustomHeaders(const pt::ptree& element) {
    auto node = element.get_child_optional("custom-headers");
    if (!node) {
        return nullptr;
    }
    auto headers = std::make_shared<CustomHeadersConfig>();
    readCustomHeaders(*node, *headers);
    return headers;
}

// A mount name becomes a file path, a URL and a Redis key: refuse names that could escape.
bool acceptMountName(const std::string& name, const char* element) {
    if (isValidMountName(name)) {
        return true;
    }
    LOG(LogLevel::Warning, "<{}> ignored because its mount name is not valid: {}", element,
        escapeLogValue(name));
    return false;
}

struct ProxyDefaults {
    std::string host;
    uint16_t port = 8080;
    std::string username;
    std::string password;
};

// HTTP_PROXY: scheme://[user:password@]host:port. Nothing of it is used unless the whole
// value is usable.
ProxyDefaults readProxyEnvironment() {
    ProxyDefaults defaults;
    std::string value = ServerConfig::getEnv("HTTP_PROXY");
    if (value.empty()) {
        return defaults;
    }
    URI uri(value);
    if (!uri.valid()) {
        return defaults;
    }
    long port = 0;
    try {
        port = std::stol(uri.port(), nullptr, 10);
    } catch (const std::invalid_argument&) {
        LOG(LogLevel::Error, "Invalid formatting of HTTP_PROXY environment variable");
        return defaults;
    } catch (const std::out_of_range&) {
        port = -1;
    }
    if (port < 0 || port > std::numeric_limits<uint16_t>::max()) {
        LOG(LogLevel::Error,
            "Invalid formatting of HTTP_PROXY environment variable (invalid port?)");
        return defaults;
    }
    defaults.port = static_cast<uint16_t>(port);
    defaults.host = uri.host();
    // The password may itself hold ":" (percent-encoded or not): split at the first one.
    std::string userInfo = uri.userInfo();
    if (auto colon = userInfo.find(':'); colon != std::string::npos) {
        defaults.username = uriUnescape(userInfo.substr(0, colon));
        defaults.password = uriUnescape(userInfo.substr(colon + 1));
    }
    return defaults;
}

// The line on which the first <mount> element of each name begins.
struct MountElements {
    const ConfigDocument& document;
    std::map<std::string, int> firstLines;
};

// A second <mount> of a name is read over the first one's record (as a <relay> and a <mount>
// of one name fill one record): every setting it leaves out goes back to its default, the
// first one's password too, and an encoder with that password is refused. Whether the copy
// is meant or left over, the operator hears of it.
void noteMountElement(MountElements& elements, const std::string& name, const pt::ptree& node) {
    const int line = elements.document.lineOf(node);
    auto [first, isFirst] = elements.firstLines.emplace(name, line);
    if (!isFirst) {
        LOG(LogLevel::Warning,
            "Mount {} is configured twice, at lines {} and {} of {}: the second <mount> is read "
            "over the first, and every setting it leaves out (a password too) goes back to "
            "its default",
            name, first->second, line, elements.document.path());
    }
}

// A mount name holds no white space: what stands around it is the file's layout (a formatter
// puts a long text on lines of its own).
std::string mountName(const pt::ptree& node, const std::string& key) {
    return std::string(trimWhitespace(node.get<std::string>(pt::ptree::path_type(key, '.'))));
}

void readMount(MountRecords& mounts, MountElements& elements, const pt::ptree& node) {
    std::string name = mountName(node, "mount-name");
    std::string type = text(node, "<xmlattr>.type", "normal");
    if (type == "default") {
        name = "/*";
    } else if (type != "normal" && type != "live" && type != "relay" && type != "file") {
        LOG(LogLevel::Warning, "Unsupported mount type: {}", escapeLogValue(type));
    }
    if (name != "/*" && !acceptMountName(name, "mount")) {
        return;
    }
    noteMountElement(elements, name, node);
    std::shared_ptr<MountConfig> mount;
    if (auto it = mounts.find(name); it != mounts.end()) {
        mount = it->second;
    } else {
        mount = std::make_shared<MountConfig>();
    }
    mount->setName(name);
    mount->username = text(node, "username");
    mount->password = password(node, "password");
    mount->maxListeners = number<int32_t>(node, "max-listeners", 0);
    mount->maxListenerDuration = number<uint32_t>(node, "max-listener-duration", 0);
    mount->hidden = intFlag(node, "hidden", 0);
    mount->healthPassword = password(node, "health-password");
    mount->fallbackMount = text(node, "fallback-mount");
    mount->fallbackOverride = intFlag(node, "fallback-override", 0);
    mount->fallbackEnabled = intFlag(node, "fallback-enabled", 1);
    mount->contentType = text(node, "type");
    mount->setBitrate(text(node, "bitrate"));
    mount->setChannels(text(node, "channels"));
    mount->setSampleRate(text(node, "samplerate"));
    bool hls = flag(node, "hls", "");
    mount->hlsEnabled = flag(node, "hls.enabled", hls ? "1" : "0");
    mount->hlsSegmentSize = ServerConfig::parseFileSize(text(node, "hls.segment-size", "0"), 0);
    mount->hlsMaxSegments = number<uint32_t>(node, "hls.max-segments-in-playlist", 0);
    mount->setPrerollUrl(text(node, "preroll"));
    mount->setPostrollUrl(text(node, "postroll"));
    mount->setMidrollWebhookUrl(text(node, "midroll-webhook"));
    mount->setPool(text(node, "pool", "default"));

    // Only type="url" with a webhook and options it can read gets here (checkConfigElements
    // refuses any other).
    if (auto auth = node.get_child_optional("authentication"); !auth) {
        mount->setStreamAuthUrl("");
        mount->setListenerAddUrl("");
        mount->setListenerRemoveUrl("");
    } else {
        for (const auto& [childName, option] : *auth) {
            std::string optionName = text(option, "<xmlattr>.name");
            std::string optionValue = text(option, "<xmlattr>.value");
            if (optionName.empty()) {
                continue;
            }
            if (optionName == "auth_header") {
                mount->setStreamAuthHeader(optionValue);
                mount->setListenerAddHeader(optionValue);
            } else if (optionName == "stream_auth") {
                mount->setStreamAuthUrl(optionValue);
            } else if (optionName == "listener_add") {
                mount->setListenerAddUrl(optionValue);
            } else if (optionName == "listener_remove") {
                mount->setListenerRemoveUrl(optionValue);
            } else if (optionName == "headers") {
                std::vector<std::string> names;
                std::string lower = boost::to_lower_copy(optionValue);
                boost::split(names, lower, boost::is_any_of(","), boost::token_compress_on);
                mount->setForwardedHeaders(names);
            } else if (optionName == "header_prefix") {
                mount->setHeaderPrefix(optionValue);
            } else {
                LOG(LogLevel::Warning, "Unsupported authentication option type: {}",
                    escapeLogValue(optionName));
            }
        }
    }

    if (auto headers = readOptionalCustomHeaders(node)) {
        mount->setCustomHeaders(headers);
    }
    mounts[name] = mount;
}

// A relay's port for its URL: the number as checked (white space and a sign allowed), not the
// text, which would not parse as part of a URL.
std::string relayPort(const pt::ptree& node, const std::string& key) {
    return std::to_string(number<int32_t>(node, key, 80));
}

void readRelay(MountRecords& mounts, const pt::ptree& node) {
    std::string localMount = mountName(node, "local-mount");
    if (!acceptMountName(localMount, "relay")) {
        return;
    }
    std::shared_ptr<MountConfig> mount;
    if (auto it = mounts.find(localMount); it != mounts.end()) {
        mount = it->second;
    } else {
        mount = std::make_shared<MountConfig>();
        mount->setName(localMount);
    }
    std::string url;
    bool enabled = false;
    bool onDemand = false;
    bool autoStop = false;
    bool hlsRelay = false;
    std::string server = text(node, "master.server");
    if (!server.empty()) {
        std::string masterMount = node.get<std::string>("master.mount");
        url = "http://" + server + ":" + relayPort(node, "master.port") + masterMount;
        enabled = intFlag(node, "master.enabled", 1);
        onDemand = intFlag(node, "on-demand", intFlag(node, "master.on-demand", 0) ? 1 : 0);
        autoStop = intFlag(node, "auto-stop", 0);
    } else {
        url = text(node, "url");
        if (url.empty()) {
            url = "http://" + text(node, "server") + ":" + relayPort(node, "port") +
                  text(node, "mount", "/");
        }
        enabled = intFlag(node, "enabled", 1);
        onDemand = intFlag(node, "on-demand", 0);
        autoStop = intFlag(node, "auto-stop", 0);
        hlsRelay = intFlag(node, "hls-relay", 0);
    }
    // A URL that names no host can never be fetched: the relay would wait for it for ever.
    if (URI uri(url); !uri.valid() || uri.host().empty()) {
        LOG(LogLevel::Warning, "<relay> for {} ignored because its URL does not name a host",
            localMount);
        return;
    } else if (!uri.hasUsablePort()) {
        // Nor one whose port no connection can be made to.
        LOG(LogLevel::Warning, "<relay> for {} ignored because its URL has no port from 1 to 65535",
            localMount);
        return;
    }
    if (autoStop && !onDemand) {
        LOG(LogLevel::Warning, "{}: <auto-stop> can only be used with on-demand relays. Ignoring.",
            localMount);
    }
    mount->setRelayUrl(url);
    mount->relayEnabled = enabled;
    mount->onDemand = onDemand;
    mount->autoStop = autoStop;
    mount->hlsRelay = hlsRelay;
    mounts[localMount] = mount;
}

void readListenSocket(ServerConfig& config, const pt::ptree& node) {
    int32_t port = number<int32_t>(node, "port", 8000);
    std::string address = text(node, "bind-address", "0.0.0.0");
    bool tls =
        number<int32_t>(node, "tls", 0) > 0 || port == 443 || number<int32_t>(node, "ssl", 0) > 0;
    ListenSocketConfig socket(address, port, tls);
    if (auto headers = readOptionalCustomHeaders(node)) {
        socket.setCustomHeaders(headers);
    }
    config.listenSockets.push_back(socket);
}

void readVHost(ServerConfig& config, const pt::ptree& node) {
    VHostConfig host;
    host.hostname = text(node, "hostname");
    host.setSslCertificate(text(node, "ssl-certificate", kDefaultCertificate));
    host.setSslPrivateKey(text(node, "ssl-private-key", host.sslCertificate));
    if (auto headers = readOptionalCustomHeaders(node)) {
        host.setCustomHeaders(headers);
    }
    config.vhost(host);
}

void readAlias(ServerConfig& config, const pt::ptree& node) {
    AliasConfig alias{text(node, "<xmlattr>.source"), text(node, "<xmlattr>.dest")};
    if (alias.source.empty()) {
        LOG(LogLevel::Warning, "Alias rule ignored because it has no \"source\".");
    } else if (alias.dest.empty()) {
        LOG(LogLevel::Warning, "Alias rule ignored because it has no \"dest\".");
    } else if (alias.source[0] != '/') {
        LOG(LogLevel::Warning, "Alias rule ignored because the source does not start with /");
    } else if (alias.dest[0] != '/') {
        LOG(LogLevel::Warning, "Alias rule ignored because the dest does not start with /");
    } else {
        config.aliases[alias.source] = alias;
    }
}

}  // namespace

uint64_t ServerConfig::parseFileSize(const std::string& value, uint64_t fallback) {
    if (auto bytes = parseSize(value)) {
        return *bytes;
    }
    std::cerr << "Bad filesize in config: " << sizeDigits(value) << std::endl;
    return fallback;
}

void ServerConfig::load(const std::string& path, LogStart logStart) {
    // No whitespace trimming: a value is the text exactly as written between its tags.
    const ConfigDocument document(path);
    const pt::ptree& tree = document.tree();
    // A number that is not one, or out of its range, ends the load before anything changes:
    // the server does not run on a default in place of what was written.
    ConfigElementReport elements = checkConfigElements(document);
    if (!elements.invalidValues.empty()) {
        throw InvalidSettingError(boost::join(elements.invalidValues, "\n"));
    }

    listenSockets.clear();
    vhosts.clear();
    mounts.clear();
    aliases.clear();
    MountRecords mountRecords;

    std::string logDir = text(tree, "icecast.paths.logdir", kDefaultLogDir);
    std::string accessName = text(tree, "icecast.logging.accesslog", "access.log");
    accessName = text(tree, "icecast.logging.access.filename", accessName);
    accessLogPath = logDir + "/" + accessName;
    std::string errorName = text(tree, "icecast.logging.errorlog", "error.log");
    errorName = text(tree, "icecast.logging.error.filename", errorName);
    errorLogPath = logDir + "/" + errorName;
    std::string playlistName = text(tree, "icecast.logging.playlistlog", "playlist.log");
    playlistName = text(tree, "icecast.logging.playlist.filename", playlistName);
    std::string playlistLogPath = logDir + "/" + playlistName;

    uint64_t errorMaxSize =
        parseFileSize(text(tree, "icecast.logging.error.maxsize", "10MB"), kDefaultLogSize);
    uint64_t accessMaxSize =
        parseFileSize(text(tree, "icecast.logging.access.maxsize", "10MB"), kDefaultLogSize);
    uint64_t playlistMaxSize =
        parseFileSize(text(tree, "icecast.logging.playlist.maxsize", "10MB"), kDefaultLogSize);
    uint64_t errorMaxLogs = number<uint64_t>(tree, "icecast.logging.error.maxlogs", 10);
    uint64_t accessMaxLogs = number<uint64_t>(tree, "icecast.logging.access.maxlogs", 10);
    uint64_t playlistMaxLogs = number<uint64_t>(tree, "icecast.logging.playlist.maxlogs", 10);
    if (!isLoggingStarted() && logStart == LogStart::ConsoleOnly) {
        initConsoleLogging();
    }
    if (!isLoggingStarted()) {
        initLogging({.error = {errorLogPath, errorMaxSize, errorMaxLogs},
                     .access = {accessLogPath, accessMaxSize, accessMaxLogs},
                     .playlist = {playlistLogPath, playlistMaxSize, playlistMaxLogs}});
    }
    // A misspelt element would be ignored without a word, its setting left at the default.
    for (const std::string& unknown : elements.unknownElements) {
        LOG(LogLevel::Warning, "{}", unknown);
    }
    for (const std::string& repeated : elements.repeatedElements) {
        LOG(LogLevel::Warning, "{}", repeated);
    }

    setWebRoot(text(tree, "icecast.paths.webroot", "/usr/share/vemo/webroot"));
    // The server still starts (its streams need no files), but every page and file under the
    // web root written in the file would be a 404 with no other sign of why. (The default one
    // is the installation's.)
    if (std::error_code ec; tree.get_child_optional("icecast.paths.webroot") &&
                            !std::filesystem::is_directory(webRoot, ec)) {
        LOG(LogLevel::Warning,
            "<webroot> {} is not a directory that can be reached: no file or page under it "
            "will be served",
            escapeLogValue(webRoot.string()));
    }
    hostname = text(tree, "icecast.hostname");
    if (hostname.empty()) {
        LOG(LogLevel::Warning,
            "<hostname> not set in your configuration. HLS will not work until is set.");
    }
    defaultMidrollTitle = text(tree, "icecast.default-midroll-title");
    adCachePath = text(tree, "icecast.paths.adcache", "/usr/share/vemo/adcache");
    proxyCachePath = text(tree, "icecast.paths.proxycache", "/usr/share/vemo/proxycache");
    emulateStatusPage = boolean(tree, "icecast.emulation.icecast-status-page", false);

    sslCertificate = text(tree, "icecast.paths.ssl-certificate", kDefaultCertificate);
    sslCertificate = text(tree, "icecast.paths.ssl_certificate", sslCertificate);
    sslCertificate = text(tree, "icecast.paths.tls-certificate", sslCertificate);
    sslPrivateKey = text(tree, "icecast.paths.ssl-private-key", sslCertificate);
    sslDhParams = text(tree, "icecast.paths.ssl-dhparams");
    sslAllowedCiphers = text(tree, "icecast.paths.ssl-allowed-ciphers");
    if (sslAllowedCiphers.empty()) {
        sslAllowedCiphers = kDefaultSslCiphers;
    }

    // "auto" (or no element) is one worker per processor.
    workers = number<int32_t>(tree, "icecast.limits.workers", -1);
    maxClients = number<int32_t>(tree, "icecast.limits.clients", 0);
    maxHttpHeaderSize = number<uint32_t>(tree, "icecast.limits.max-http-header-size", 4096);

    sourcePassword = password(tree, "icecast.authentication.source-password");
    if (!sourcePassword.empty()) {
        auto mount = std::make_shared<MountConfig>();
        mount->setName("/*");
        mount->username = "source";
        mount->password = sourcePassword;
        mountRecords["/*"] = mount;
    }
    adminPassword = password(tree, "icecast.authentication.admin-password");
    if (adminPassword == "bistrowelkq" || adminPassword == "tuvlor") {
        LOG(LogLevel::Warning,
            "**\n**WARNING: Weak admin password detected. Please change your admin "
            "password.**\n**");
    }
    healthPassword = password(tree, "icecast.authentication.health-password");
    streamOriginDiscoveryUrl = text(tree, "icecast.stream-origin-discovery-url");
    rrHealthUrl = text(tree, "icecast.health-checker.rr-health-url");
    rrHealthPassword = text(tree, "icecast.health-checker.rr-health-password");
    bandwidthLimitMbps = number<int64_t>(tree, "icecast.health-checker.bandwidth-limit-mbps", 0);
    healthCheckerNic = text(tree, "icecast.health-checker.nic");
    redisHostname = text(tree, "icecast.redis.hostname");
    redisPort = number<uint16_t>(tree, "icecast.redis.port", 6379);
    redisAuthPassword = text(tree, "icecast.redis.auth-password");
    configVersion = text(tree, "icecast.config-version");
    hlsEnabled = flag(tree, "icecast.hls.enabled", "");
    hlsSegmentSize = parseFileSize(text(tree, "icecast.hls.segment-size", "0"), 0);
    hlsMaxSegments = number<uint32_t>(tree, "icecast.hls.max-segments-in-playlist", 0);
    prerollEnabled = flag(tree, "icecast.preroll", "1");

    ProxyDefaults proxyDefaults = readProxyEnvironment();
    std::string noProxyDefault = getEnv("NO_PROXY");
    proxy.host = text(tree, "icecast.http-proxy.host", proxyDefaults.host);
    proxy.port = number<uint16_t>(tree, "icecast.http-proxy.port", proxyDefaults.port);
    proxy.username = text(tree, "icecast.http-proxy.username", proxyDefaults.username);
    proxy.password = text(tree, "icecast.http-proxy.password", proxyDefaults.password);
    proxy.setNoProxy(text(tree, "icecast.http-proxy.no-proxy", noProxyDefault));

    // Each entry is an address (checkConfigElements refused anything else), kept in the one
    // text the client addresses are compared in. Every <trusted-proxies> element counts: each
    // one was checked, so a second one left unread would drop proxies without a word.
    trustedProxies.clear();
    for (const auto& [name, child] : tree.get_child("icecast")) {
        if (name != "trusted-proxies") {
            continue;
        }
        for (const std::string& entry : addressListEntries(child.data())) {
            if (auto address = canonicalAddressText(entry)) {
                trustedProxies.push_back(std::move(*address));
            }
        }
    }

    MountElements mountElements{document, {}};
    for (const auto& [name, child] : tree.get_child("icecast")) {
        if (name == "mount") {
            readMount(mountRecords, mountElements, child);
        } else if (name == "relay") {
            readRelay(mountRecords, child);
        } else if (name == "listen-socket") {
            readListenSocket(*this, child);
        } else if (name == "vhosts") {
            for (const auto& [hostElement, host] : child) {
                if (isElement(hostElement)) {
                    readVHost(*this, host);
                }
            }
        } else if (name == "paths") {
            for (const auto& [pathElement, rule] : child) {
                if (pathElement == "alias") {
                    readAlias(*this, rule);
                }
            }
        } else if (name == "custom-headers") {
            readCustomHeaders(child, customHeaders);
        }
    }

    mounts.insert(mountRecords.begin(), mountRecords.end());

    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    loadTime = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
}

std::shared_ptr<const ServerConfig> loadServerConfig(const std::string& path, LogStart logStart) {
    auto config = std::make_shared<ServerConfig>();
    config->load(path, logStart);
    return config;
}
