#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ConfigRecords.h"
#include "foundation/CustomHeadersConfig.h"
#include "foundation/HeaderFields.h"
#include "foundation/MountConfig.h"
#include "foundation/StreamingException.h"

// OpenSSL cipher list of the server contexts when the configuration names none.
inline constexpr const char* kDefaultSslCiphers =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:"
    "DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:"
    "ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:"
    "AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA:!DSS";

// What reading the configuration starts: the logs it names (a server), or logging to the
// console alone (a check of the file, which leaves no log file behind: run by another user,
// or beside a running server, it must neither create nor write that server's logs).
enum class LogStart { Files, ConsoleOnly };

// The whole configuration. It is read once at start-up (loadServerConfig) and then shared as a
// std::shared_ptr<const ServerConfig> by everything that needs it: nothing writes it afterwards,
// so any thread reads it without a lock.
class ServerConfig {
  public:
    std::map<std::string, std::shared_ptr<const MountConfig>> mounts;
    std::string accessLogPath;
    std::string errorLogPath;
    std::filesystem::path webRoot;
    std::string hostname;
    std::string adCachePath;
    std::string proxyCachePath;
    std::string sslCertificate;
    std::string sslPrivateKey;
    std::string sslAllowedCiphers;
    std::string sslDhParams;
    bool emulateStatusPage = false;
    std::vector<ListenSocketConfig> listenSockets;
    // By host name without regard to case: a later host of the same name replaces an earlier.
    std::map<std::string, VHostConfig, HostNameLess> vhosts;
    std::map<std::string, AliasConfig> aliases;
    int32_t workers = 0;
    int32_t maxClients = 0;
    uint32_t maxHttpHeaderSize = 4096;
    std::string sourcePassword;
    std::string adminPassword;
    std::string healthPassword;
    std::string streamOriginDiscoveryUrl;
    std::string rrHealthUrl;
    std::string rrHealthPassword;
    std::string healthCheckerNic;
    int64_t bandwidthLimitMbps = 0;
    std::string redisHostname;
    uint16_t redisPort = 0;
    std::string redisAuthPassword;
    std::string configVersion;
    int64_t loadTime = 0;  // 100 ns units since 1970-01-01 UTC
    bool hlsEnabled = false;
    uint64_t hlsSegmentSize = 0;
    uint32_t hlsMaxSegments = 0;
    bool prerollEnabled = true;
    std::string defaultMidrollTitle;
    ProxyConfig proxy;
    CustomHeadersConfig customHeaders;
    // Addresses whose "x-forwarded-for" is believed (front proxies); empty: nobody's. Each in
    // its canonical text (canonicalAddressText).
    std::vector<std::string> trustedProxies;

    // Reads the XML file into this object; starts logging on the way.
    void load(const std::string& path, LogStart logStart = LogStart::Files);
    static uint64_t parseFileSize(const std::string& text, uint64_t fallback);

    // The settings of a mount: its own entry, else the default entry "/*", else null.
    std::shared_ptr<const MountConfig> getMountConfig(const std::string& mount) const;
    // The same for a mount that must be configured: MountNotConfiguredException otherwise.
    std::shared_ptr<const MountConfig> requireMountConfig(const std::string& mount) const;
    // The custom headers and CORS rules of a reply: the global ones, then those of the listen
    // socket, of the virtual host whose name is the host of `host` (a Host field's value: its
    // port and letter case do not matter) and of the mount.
    CustomHeaderPolicy getCustomHeaders(const std::string& host, const std::string& mount,
                                        const ListenSocketConfig& socket,
                                        const std::string& origin) const;
    bool applyAlias(std::string& path) const;
    VHostConfig& vhost(const VHostConfig& host);
    void setWebRoot(const std::string& path);
    static std::string getEnv(const std::string& name);
    // address: in its canonical text (canonicalAddressText).
    bool isTrustedProxy(const std::string& address) const;
    // Whether some source can ever be admitted: a mount (the default one included) with a
    // password or with a stream_auth webhook, or an administrator password (sources may use
    // it too). Empty passwords never match.
    bool admitsSomeSource() const;
    // The mounts listed without a password of their own (so the global source password, which
    // is the default mount's, does not apply to them), with no stream_auth webhook, no relay
    // and no file under the web root to feed them: only the administrator can be their source.
    // Touches the disk: for start-up only.
    std::vector<std::string> mountsOnlyTheAdministratorFeeds() const;
};

// Reads the configuration file (starting logging on the way) into the object the server
// shares read-only from then on.
std::shared_ptr<const ServerConfig> loadServerConfig(const std::string& path,
                                                     LogStart logStart = LogStart::Files);
