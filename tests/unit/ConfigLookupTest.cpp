#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/ServerConfig.h"

namespace {

// Only the name is set, which is how tests tell which record a lookup returned.
std::shared_ptr<MountConfig> mountNamed(const std::string& name) {
    auto m = std::make_shared<MountConfig>();
    m->setName(name);
    return m;
}

// One level of custom headers. An empty origin list puts no limit on origins, and the expose
// string is set even when empty, since the last level applied decides it.
std::shared_ptr<CustomHeadersConfig> headers(
    std::initializer_list<std::pair<std::string, std::string>> lines,
    std::vector<std::string> origins = {}, std::string expose = {}) {
    auto h = std::make_shared<CustomHeadersConfig>();
    for (const auto& [name, value] : lines) {
        h->addHeader(name, value);
    }
    h->allowedOrigins = std::move(origins);
    h->exposeHeaders = std::move(expose);
    return h;
}

}  // namespace

TEST(MountLookup, ExactNameThenDefaultThenNothing) {
    ServerConfig config;
    config.mounts["/live"] = mountNamed("/live");
    EXPECT_EQ(config.getMountConfig("/other"), nullptr);
    EXPECT_EQ(config.requireMountConfig("/live")->name, "/live");
    try {
        config.requireMountConfig("/other");
        FAIL() << "no default mount: the lookup must fail";
    } catch (const MountNotConfiguredException& e) {
        EXPECT_STREQ(e.what(), "Mount /other was not found in the configuration file.");
    }
    config.mounts["/*"] = mountNamed("/*");
    EXPECT_EQ(config.getMountConfig("/live")->name, "/live");
    EXPECT_EQ(config.getMountConfig("/other")->name, "/*");
    EXPECT_EQ(config.getMountConfig("/LIVE")->name, "/*");  // names are case-sensitive
    EXPECT_EQ(config.getMountConfig("/live/")->name, "/*");
}

// Levels apply in the order global, listen socket, virtual host, mount. A name repeated across
// levels is appended, not replaced, so X-Test appears twice.
TEST(CustomHeaderMerge, LevelsAppendInOrderAndCorsNarrows) {
    ServerConfig config;
    config.customHeaders.addHeader("X-Test", "1");
    config.customHeaders.exposeHeaders = "icy-br";
    ListenSocketConfig socket("0.0.0.0", 8000, false);
    socket.setCustomHeaders(headers({{"X-Socket", "s"}}, {}, "socket-expose"));
    VHostConfig host;
    host.hostname = "radio.example";
    host.setCustomHeaders(headers({{"X-Host", "h"}}, {"https://a.example"}));
    config.vhost(host);
    auto live = mountNamed("/live");
    live->setCustomHeaders(headers({{"X-Test", "2"}}));
    config.mounts["/live"] = live;

    // The block is global X-Test, socket X-Socket, host X-Host, then mount X-Test: "1", "s", "h",
    // "2".
    auto p = config.getCustomHeaders("radio.example", "/live", socket, "https://a.example");
    EXPECT_EQ(p.headerBlock, "X-Test: 1\r\nX-Socket: s\r\nX-Host: h\r\nX-Test: 2\r\n");
    EXPECT_TRUE(p.originAllowed);
    EXPECT_EQ(p.exposeHeaders, "");  // the mount level has none, and the last level decides

    EXPECT_FALSE(config.getCustomHeaders("radio.example", "/live", socket, "https://b.example")
                     .originAllowed);
    // Another host: the virtual host level (and its origin list) does not apply.
    auto other = config.getCustomHeaders("other.example", "/live", socket, "https://b.example");
    EXPECT_TRUE(other.originAllowed);
    EXPECT_EQ(other.headerBlock, "X-Test: 1\r\nX-Socket: s\r\nX-Test: 2\r\n");

    // An unconfigured mount without "/*" is skipped; a plain socket adds nothing.
    ListenSocketConfig plain("0.0.0.0", 8001, false);
    // The exposeHeaders "icy-br" left over from the global level shows that no later level was
    // applied.
    auto bare = config.getCustomHeaders("", "/nowhere", plain, "");
    EXPECT_EQ(bare.headerBlock, "X-Test: 1\r\n");
    EXPECT_EQ(bare.exposeHeaders, "icy-br");
    EXPECT_TRUE(bare.originAllowed);
}

TEST(CustomHeaderMerge, GlobalOriginListAndDefaultMount) {
    ServerConfig config;
    config.customHeaders.allowedOrigins = {"https://a.example"};
    auto fallback = mountNamed("/*");
    fallback->setCustomHeaders(headers({{"X-Default", "d"}}, {"https://b.example"}));
    config.mounts["/*"] = fallback;
    ListenSocketConfig socket("0.0.0.0", 8000, false);
    // Once refused at an outer level, an inner list cannot allow the origin again.
    EXPECT_FALSE(config.getCustomHeaders("", "/x", socket, "https://b.example").originAllowed);
    EXPECT_FALSE(config.getCustomHeaders("", "/x", socket, "https://a.example").originAllowed);
    auto p = config.getCustomHeaders("", "/x", socket, "https://a.example");
    EXPECT_EQ(p.headerBlock, "X-Default: d\r\n");  // unconfigured mounts get "/*"'s headers

    ServerConfig open;
    EXPECT_TRUE(open.getCustomHeaders("", "/x", socket, "https://any.example").originAllowed);
}

// An empty host matches only the virtual host named "", and a named host does not fall back to it.
TEST(CustomHeaderMerge, RequestWithoutHostMatchesOnlyTheEmptyHostName) {
    ServerConfig config;
    VHostConfig unnamed;
    unnamed.setCustomHeaders(headers({{"X-Unnamed", "1"}}));
    config.vhost(unnamed);
    ListenSocketConfig socket("0.0.0.0", 8000, false);
    EXPECT_EQ(config.getCustomHeaders("", "/m", socket, "").headerBlock, "X-Unnamed: 1\r\n");
    EXPECT_EQ(config.getCustomHeaders("h", "/m", socket, "").headerBlock, "");
}

// A virtual host is chosen by the host of the Host field: its port and letter case do not
// matter (a client on another port than the default one sends the port), as they do not for
// the certificate chosen by the name the client asks for.
TEST(CustomHeaderMerge, VirtualHostIsTheHostOfTheHostField) {
    // The host is taken from the Host field with its port removed, compared without letter case,
    // and with one final dot dropped. Two dots, a port that is not all digits, an unbracketed
    // "::1" or an empty field match nothing.
    ServerConfig config;
    for (const auto& [name, header] :
         {std::pair{"radio.example", "X-Radio"}, std::pair{"[::1]", "X-Local"}}) {
        VHostConfig host;
        host.hostname = name;
        host.setCustomHeaders(headers({{header, "1"}}));
        config.vhost(host);
    }
    ListenSocketConfig socket("0.0.0.0", 8443, true);
    const std::pair<const char*, const char*> cases[] = {
        {"radio.example", "X-Radio: 1\r\n"},
        {"radio.example:8443", "X-Radio: 1\r\n"},
        {"Radio.EXAMPLE", "X-Radio: 1\r\n"},
        {"RADIO.example:80", "X-Radio: 1\r\n"},
        {"radio.example:", "X-Radio: 1\r\n"},
        // The dot that ends a fully qualified name is no part of it.
        {"radio.example.", "X-Radio: 1\r\n"},
        {"Radio.Example.:8443", "X-Radio: 1\r\n"},
        {"radio.example..", ""},
        {"[::1]:8443", "X-Local: 1\r\n"},
        {"[::1]", "X-Local: 1\r\n"},
        {"other.example", ""},
        {"radio.example.org", ""},
        {"www.radio.example:8443", ""},
        {"radio.example:84x", ""},  // no host
        {"::1", ""},
        {"", ""},
    };
    for (const auto& [host, block] : cases) {
        EXPECT_EQ(config.getCustomHeaders(host, "/live", socket, "").headerBlock, block) << host;
    }
}

// Within a level, lines stay sorted by name byte-wise, and a name added again replaces its value;
// "B" and "b" count as two names here.
TEST(CustomHeadersConfig, BlockIsSortedAndNamesReplace) {
    CustomHeadersConfig h;
    h.addHeader("b", "1");
    h.addHeader("a", "2");
    EXPECT_EQ(h.headerBlock, "a: 2\r\nb: 1\r\n");
    h.addHeader("a", "3");
    EXPECT_EQ(h.headerBlock, "a: 3\r\nb: 1\r\n");
    h.addHeader("B", "4");  // byte-wise: upper case sorts first
    EXPECT_EQ(h.headerBlock, "B: 4\r\na: 3\r\nb: 1\r\n");
}

// An alias matches only the whole path: other paths stay unchanged and applyAlias returns false.
TEST(Alias, WholePathOnly) {
    ServerConfig config;
    config.aliases["/"] = AliasConfig{"/", "/index.html"};
    std::string path = "/";
    EXPECT_TRUE(config.applyAlias(path));
    EXPECT_EQ(path, "/index.html");
    std::string other = "/x";
    EXPECT_FALSE(config.applyAlias(other));
    EXPECT_EQ(other, "/x");
    std::string prefixed = "/index.html";
    EXPECT_FALSE(config.applyAlias(prefixed));
}

// vhost() stores by name and returns the stored record, which a later record with the same name
// replaces. The key is lower-cased, so "H" replaces the record stored under "h".
TEST(VirtualHosts, LaterRecordReplacesEarlier) {
    ServerConfig config;
    VHostConfig first;
    first.hostname = "h";
    first.setSslCertificate("/1.pem");
    config.vhost(first);
    VHostConfig second;
    second.hostname = "h";
    second.setSslCertificate("/2.pem");
    EXPECT_EQ(config.vhost(second).sslCertificate, "/2.pem");
    EXPECT_EQ(config.vhosts.size(), 1u);
    // Names are one whatever their letter case.
    VHostConfig third;
    third.hostname = "H";
    third.setSslCertificate("/3.pem");
    config.vhost(third);
    EXPECT_EQ(config.vhosts.size(), 1u);
    EXPECT_EQ(config.vhosts.at("h").sslCertificate, "/3.pem");
}
