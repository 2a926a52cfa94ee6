/*
 * Checks the status documents rendered from a ServerStatus: the admin XML statistics, the mount
 * list, the client list of one mount, the JSON status and the data behind the status page. The
 * builders liveSource and threeSources fill the inputs, and the Documents fixture pins the local
 * time zone, writes each rendered text to its own file in a temporary directory and hands that
 * file to xmllint or jq, so most checks read the parsed document rather than matching strings.
 * Some tests compare whole documents byte for byte, others compare element order with the two name
 * lists below, and the last ones feed markup, invalid UTF-8 and random bytes and demand valid
 * documents. Times are counted in ticks of 100 ns, ten million per second, and every expected
 * timestamp assumes a zone one hour east of UTC.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "TempDirectory.h"
#include "ToolOutput.h"
#include "admin/StatusDocuments.h"

using json = nlohmann::json;

namespace {

// 2024-03-05 07:08:09.1234567 UTC.
constexpr int64_t kStart = 1709622489LL * 10000000 + 1234567;
// Five minutes later.
constexpr int64_t kLater = kStart + 300LL * 10000000;

// Local time for the documents: one hour east of UTC, no daylight saving.
class FixedTimeZone {
  public:
    // The previous TZ value is kept only when one was set, so the destructor can tell "was unset"
    // from "was set" and restore exactly that.
    FixedTimeZone() {
        if (const char* tz = getenv("TZ")) {
            saved_ = tz;
        }
        // In the POSIX TZ form the offset is west-positive, so "-1" puts local time one hour ahead
        // of UTC: kStart, 07:08:09 UTC, formats as 08:08:09 +0100, and no daylight-saving rule is
        // given to shift it.
        setenv("TZ", "CET-1", 1);
        // tzset makes the C library read TZ again; without it the time functions could keep the
        // zone they had cached before setenv.
        tzset();
    }
    // Restoring and calling tzset again keeps the pinned zone from leaking into later tests in the
    // same process.
    ~FixedTimeZone() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> saved_;
};

// One source as a configured mount sends it: audio/mpeg at 128 kbit/s, 3 listeners, 10 s connected
// and no title time of its own, so its metadata_updated falls back to the stream start in the
// layout test.
SourceStatus liveSource() {
    SourceStatus s;
    s.mount = "/live";
    s.settings = MountStatusSettings{100, false};
    // No ice-name and no ice-public here, which is why the layout shows an empty server_name and
    // public 1.
    s.request = SourceRequestFields::fromHeaders({{"content-type", "audio/mpeg"},
                                                  {"ice-audio-info", "bitrate=128"},
                                                  {"ice-genre", "Rock & Roll"},
                                                  {"user-agent", "Lavf/59.27.100"}});
    s.clientAddress = "192.0.2.7";
    s.title = "Artist - Song";
    s.bitrate = 128;
    s.samplerate = 44100;
    s.channels = 2;
    s.listeners = 3;
    s.connectedSeconds = 10;
    s.streamStart = kStart;
    // Expected back unchanged as queue_size.
    s.queueSize = 128000;
    return s;
}

// Three sources in mount order: a configured one with every header, a hidden one and one
// whose mount has no configuration at all.
ServerStatus threeSources() {
    // totalListeners of 7 is what the clients and client_connections elements show, independent of
    // the three sources' own listener counts of 3 each.
    ServerStatus status;
    status.hostname = "radio.example";
    status.linkHost = "radio.example";
    status.serverStart = kStart;
    status.totalListeners = 7;
    SourceStatus a = liveSource();
    a.mount = "/a";
    a.request = SourceRequestFields::fromHeaders({{"content-type", "audio/ogg"},
                                                  {"ice-name", "Name"},
                                                  {"ice-description", "Desc"},
                                                  {"ice-url", "http://a.example/"},
                                                  {"ice-public", "0"},
                                                  {"ice-genre", "Jazz"}});
    // A title made of UTF-8 multi-byte sequences, checked later to come through XML and JSON
    // unescaped and unchanged.
    a.title =
        "Gr\xC3\xBC\xC3\x9F"
        "e";
    // Five minutes after stream start, so this source's metadata_updated reads 08:13:09 where the
    // others read 08:08:09.
    a.lastTitleTime = kLater;
    SourceStatus hidden = liveSource();
    hidden.mount = "/hidden";
    // The second field marks the mount hidden; the admin XML still lists it but the JSON status
    // and the page data drop it.
    hidden.settings = MountStatusSettings{0, true};
    SourceStatus unconfigured = liveSource();
    unconfigured.mount = "/z";
    // No settings at all: the admin XML then leaves out the elements that need a mount
    // configuration.
    unconfigured.settings.reset();
    // No headers, so the mount list omits content-type and the admin XML writes an empty
    // content-type element.
    unconfigured.request = SourceRequestFields::fromHeaders({});
    status.sources = {a, hidden, unconfigured};
    return status;
}

// Every test of this fixture runs under the fixed zone, because timeZone_ is constructed before
// the test body and destroyed after it.
class Documents : public testing::Test {
  protected:
    // Writes the text to a file of its own and returns the path.
    std::string save(const std::string& text) {
        // The counter gives each saved text its own file name (doc0, doc1, ...), so a test can
        // save several documents without overwriting one it still queries.
        std::string path = (dir_.path() / ("doc" + std::to_string(files_++))).string();
        // Binary mode writes the bytes unchanged, which the hostile and random-byte tests rely on.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The names of the elements an XPath node set selects (leaf elements), in document order.
    std::vector<std::string> elementNames(const std::string& file, const std::string& expression) {
        // xmllint prints the selected nodes serialised as markup; a nonzero exit means the
        // expression or file was rejected and the names found would be meaningless.
        ToolOutput out = runTool({"xmllint", "--xpath", expression, file});
        EXPECT_EQ(out.exitStatus, 0) << expression << ": " << out.text;
        std::vector<std::string> names;
        // Matches only opening or empty-element tags: a closing tag starts with "</", which the
        // first character class refuses. Children of the selected elements would be counted too,
        // hence selections of leaf elements only.
        static const std::regex opening("<([A-Za-z_][-A-Za-z0-9_.]*)[ />]");
        for (std::sregex_iterator it(out.text.begin(), out.text.end(), opening), end; it != end;
             ++it) {
            names.push_back((*it)[1]);
        }
        return names;
    }

    void expectWellFormed(const std::string& text) {
        // With --noout xmllint prints nothing for a well-formed file, so any text at all, even a
        // warning with exit status 0, fails the check.
        ToolOutput out = runTool({"xmllint", "--noout", save(text)});
        EXPECT_EQ(out.exitStatus, 0) << out.text;
        EXPECT_EQ(out.text, "");
    }

    static std::string jq(const std::string& file, const std::string& filter) {
        // -r prints strings raw, without JSON quotes, so results compare directly against plain
        // text.
        return queryTool({"jq", "-r", filter, file});
    }

    FixedTimeZone timeZone_;
    TempDirectory dir_{"zorvik-status"};
    int files_ = 0;
};

// The element names of a configured source in the admin XML, in the order written.
const std::vector<std::string> kConfiguredSourceElements = {"audio_codecid",
                                                            "audio_info",
                                                            "bitrate",
                                                            "connected",
                                                            "genre",
                                                            "ice-bitrate",
                                                            "ice-channels",
                                                            "ice-samplerate",
                                                            "incoming_bitrate",
                                                            "listener_connections",
                                                            "listener_peak",
                                                            "listeners",
                                                            "listenurl",
                                                            "metadata_updated",
                                                            "max_listeners",
                                                            "mpeg_channels",
                                                            "mpeg_samplerate",
                                                            "outgoing_kbitrate",
                                                            "public",
                                                            "queue_size",
                                                            "server_name",
                                                            "server_type",
                                                            "slow_listeners",
                                                            "source_ip",
                                                            "stream_start",
                                                            "stream_start_iso8601",
                                                            "title",
                                                            "yp_currently_playing",
                                                            "total_bytes_read",
                                                            "total_bytes_sent",
                                                            "total_mbytes_sent",
                                                            "user_agent",
                                                            "content-type"};

// The elements that follow the sources under icestats, in order; they appear the same whether
// there are sources or none.
const std::vector<std::string> kServerElements = {"admin",
                                                  "banned_IPs",
                                                  "client_connections",
                                                  "clients",
                                                  "connections",
                                                  "file_connections",
                                                  "host",
                                                  "listener_connections",
                                                  "listeners",
                                                  "location",
                                                  "outgoing_kbitrate",
                                                  "server_id",
                                                  "server_start",
                                                  "server_start_iso8601",
                                                  "source_client_connections",
                                                  "source_relay_connections",
                                                  "source_total_connections",
                                                  "sources",
                                                  "stats",
                                                  "stats_connections",
                                                  "stream_kbytes_read",
                                                  "stream_kbytes_sent"};

}  // namespace

// A plain test, not the fixture, so it pins the zone with a local instance. The tenths of
// microseconds in kStart are dropped: seconds stay 09.
TEST(StatusTime, LocalTimeInThePatternsOfTheDocuments) {
    FixedTimeZone timeZone;
    EXPECT_EQ(formatStatusTime(kStart, "%a, %d %b %Y %H:%M:%S %z"),
              "Tue, 05 Mar 2024 08:08:09 +0100");
    EXPECT_EQ(formatStatusTime(kStart, "%Y-%m-%dT%H:%M:%S%z"), "2024-03-05T08:08:09+0100");
    EXPECT_EQ(formatStatusTime(kStart, "%d/%b/%Y:%H:%M:%S %z"), "05/Mar/2024:08:08:09 +0100");
}

// One source connected for 10 s at 128 kbit/s, no title yet, no ice-public and no ice-name:
// the whole document, byte for byte.
TEST_F(Documents, AdminStatsLayout) {
    ServerStatus status;
    status.hostname = "radio.example";
    status.linkHost = "radio.example";
    status.serverStart = kStart;
    status.totalListeners = 5;
    status.sources = {liveSource()};
    // Derived values in the layout: incoming_bitrate is 128 × 1024 = 131072, and total_bytes_read
    // is 131072 × 10 connected seconds = 1310720.
    EXPECT_EQ(adminStatsXml(status),
              R"(<?xml version="1.0" encoding="utf-8"?>
<icestats>
    <source mount="/live">
        <audio_codecid>10</audio_codecid>
        <audio_info>bitrate=128</audio_info>
        <bitrate>128</bitrate>
        <connected>10</connected>
        <genre>Rock &amp; Roll</genre>
        <ice-bitrate>128</ice-bitrate>
        <ice-channels>2</ice-channels>
        <ice-samplerate>44100</ice-samplerate>
        <incoming_bitrate>131072</incoming_bitrate>
        <listener_connections>3</listener_connections>
        <listener_peak>3</listener_peak>
        <listeners>3</listeners>
        <listenurl>http://radio.example/live</listenurl>
        <metadata_updated>05/Mar/2024:08:08:09 +0100</metadata_updated>
        <max_listeners>100</max_listeners>
        <mpeg_channels>2</mpeg_channels>
        <mpeg_samplerate>44100</mpeg_samplerate>
        <outgoing_kbitrate>128</outgoing_kbitrate>
        <public>1</public>
        <queue_size>128000</queue_size>
        <server_name/>
        <server_type>audio/mpeg</server_type>
        <slow_listeners>0</slow_listeners>
        <source_ip>192.0.2.7</source_ip>
        <stream_start>Tue, 05 Mar 2024 08:08:09 +0100</stream_start>
        <stream_start_iso8601>2024-03-05T08:08:09+0100</stream_start_iso8601>
        <title>Artist - Song</title>
        <yp_currently_playing>Artist - Song</yp_currently_playing>
        <total_bytes_read>1310720</total_bytes_read>
        <total_bytes_sent>0</total_bytes_sent>
        <total_mbytes_sent>0</total_mbytes_sent>
        <user_agent>Lavf/59.27.100</user_agent>
        <content-type>audio/mpeg</content-type>
    </source>
    <admin/>
    <banned_IPs>0</banned_IPs>
    <client_connections>5</client_connections>
    <clients>5</clients>
    <connections>0</connections>
    <file_connections>0</file_connections>
    <host>radio.example</host>
    <listener_connections>0</listener_connections>
    <listeners>5</listeners>
    <location>Earth</location>
    <outgoing_kbitrate>0</outgoing_kbitrate>
    <server_id>VEMO</server_id>
    <server_start>Tue, 05 Mar 2024 08:08:09 +0100</server_start>
    <server_start_iso8601>2024-03-05T08:08:09+0100</server_start_iso8601>
    <source_client_connections>0</source_client_connections>
    <source_relay_connections>0</source_relay_connections>
    <source_total_connections>1</source_total_connections>
    <sources>1</sources>
    <stats>0</stats>
    <stats_connections>0</stats_connections>
    <stream_kbytes_read>0</stream_kbytes_read>
    <stream_kbytes_sent>0</stream_kbytes_sent>
</icestats>
)");
}

TEST_F(Documents, AdminStatsListsEverySourceInOrder) {
    const std::string file = save(adminStatsXml(threeSources()));
    // Three sources in threeSources order, each counted in sources and source_total_connections
    // below.
    EXPECT_EQ(xpath(file, "count(/icestats/source)"), "3");
    EXPECT_EQ(elementNames(file, "/icestats/*[not(self::source)]"), kServerElements);
    // Hidden mounts are listed like any other.
    EXPECT_EQ(xpath(file, "string(/icestats/source[1]/@mount)"), "/a");
    EXPECT_EQ(xpath(file, "string(/icestats/source[2]/@mount)"), "/hidden");
    EXPECT_EQ(xpath(file, "string(/icestats/source[3]/@mount)"), "/z");
    EXPECT_EQ(xpath(file, "string(/icestats/sources)"), "3");
    EXPECT_EQ(xpath(file, "string(/icestats/source_total_connections)"), "3");
    EXPECT_EQ(xpath(file, "string(/icestats/clients)"), "7");
    // Hidden and visible configured mounts share the same element list.
    EXPECT_EQ(elementNames(file, "/icestats/source[1]/*"), kConfiguredSourceElements);
    EXPECT_EQ(elementNames(file, "/icestats/source[2]/*"), kConfiguredSourceElements);
    // Without a configuration: elements 2 to 14, then content-type.
    std::vector<std::string> unconfigured(kConfiguredSourceElements.begin(),
                                          kConfiguredSourceElements.begin() + 13);
    // The first 13 names, audio_codecid to listenurl, are what remains without a configuration;
    // content-type is still written last.
    unconfigured.push_back("content-type");
    EXPECT_EQ(elementNames(file, "/icestats/source[3]/*"), unconfigured);
    // The unconfigured source sent no headers, so its content-type element is present but holds no
    // node at all.
    EXPECT_EQ(xpath(file, "count(/icestats/source[3]/content-type/node())"), "0");
    // Header values, the newest title's time and a sent ice-public.
    EXPECT_EQ(xpath(file, "string(/icestats/source[1]/public)"), "0");
    EXPECT_EQ(xpath(file, "string(/icestats/source[1]/server_name)"), "Name");
    EXPECT_EQ(xpath(file, "string(/icestats/source[1]/content-type)"), "audio/ogg");
    EXPECT_EQ(xpath(file, "string(/icestats/source[1]/metadata_updated)"),
              "05/Mar/2024:08:13:09 +0100");
    EXPECT_EQ(xpath(file, "string(/icestats/source[1]/title)"),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
}

TEST_F(Documents, AdminStatsWithoutSources) {
    ServerStatus status;
    status.hostname = "radio.example";
    status.linkHost = "radio.example";
    // No serverStart set: only counts and element order are checked, not times.
    const std::string file = save(adminStatsXml(status));
    EXPECT_EQ(xpath(file, "count(/icestats/source)"), "0");
    EXPECT_EQ(elementNames(file, "/icestats/*"), kServerElements);
    EXPECT_EQ(xpath(file, "string(/icestats/sources)"), "0");
    EXPECT_EQ(xpath(file, "string(/icestats/source_total_connections)"), "0");
}

// A claimed bitrate far beyond any real stream must not turn negative.
TEST_F(Documents, AdminStatsLargeBitrate) {
    ServerStatus status;
    SourceStatus s = liveSource();
    // The largest int32 bitrate times 1024 is 2199023254528, which still fits in 64 bits.
    s.bitrate = 2147483647;
    // 2^40 seconds, so the byte count below would need far more than 63 bits.
    s.connectedSeconds = int64_t{1} << 40;
    status.sources = {s};
    const std::string file = save(adminStatsXml(status));
    EXPECT_EQ(xpath(file, "string(/icestats/source/incoming_bitrate)"), "2199023254528");
    // 2199023254528 × 2^40 is past the int64 limit; the expected value is exactly that limit, 2^63
    // − 1, so the product is capped rather than wrapped to a negative number.
    EXPECT_EQ(xpath(file, "string(/icestats/source/total_bytes_read)"), "9223372036854775807");
}

TEST_F(Documents, ListMounts) {
    ServerStatus none;
    // With no sources the mount list is the XML declaration alone, with no icestats root, unlike
    // the empty client list below.
    EXPECT_EQ(listMountsXml(none), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
    EXPECT_EQ(listMountsXml(threeSources()),
              R"(<?xml version="1.0" encoding="utf-8"?>
<icestats>
    <source mount="/a">
        <listeners>3</listeners>
        <connected>10</connected>
        <content-type>audio/ogg</content-type>
    </source>
    <source mount="/hidden">
        <listeners>3</listeners>
        <connected>10</connected>
        <content-type>audio/mpeg</content-type>
    </source>
    <source mount="/z">
        <listeners>3</listeners>
        <connected>10</connected>
    </source>
</icestats>
)");
}

TEST_F(Documents, ListClients) {
    MountListenersStatus mount;
    mount.mount = "/live";
    // The first ID is the largest uint64, which must print as an unsigned number, and the empty
    // user agent of the second becomes an empty element.
    mount.listeners = {{"198.51.100.1", "VLC/3.0.18", 42, 18446744073709551615ULL},
                       {"2001:db8::1", "", 0, 7}};
    EXPECT_EQ(listClientsXml(mount),
              R"(<?xml version="1.0" encoding="utf-8"?>
<icestats>
    <source mount="/live">
        <listeners>2</listeners>
        <listener>
            <IP>198.51.100.1</IP>
            <UserAgent>VLC/3.0.18</UserAgent>
            <Connected>42</Connected>
            <ID>18446744073709551615</ID>
        </listener>
        <listener>
            <IP>2001:db8::1</IP>
            <UserAgent/>
            <Connected>0</Connected>
            <ID>7</ID>
        </listener>
    </source>
</icestats>
)");
    const std::string file = save(listClientsXml(mount));
    EXPECT_EQ(xpath(file, "count(/icestats/source/listener)"), "2");
    EXPECT_EQ(elementNames(file, "/icestats/source/listener[1]/*"),
              (std::vector<std::string>{"IP", "UserAgent", "Connected", "ID"}));

    // A mount without listeners still gets its source element and a listeners count of 0.
    MountListenersStatus empty;
    empty.mount = "/nobody";
    const std::string emptyFile = save(listClientsXml(empty));
    EXPECT_EQ(xpath(emptyFile, "string(/icestats/source/@mount)"), "/nobody");
    EXPECT_EQ(xpath(emptyFile, "string(/icestats/source/listeners)"), "0");
    EXPECT_EQ(xpath(emptyFile, "count(/icestats/source/listener)"), "0");
}

TEST_F(Documents, StatusJsonShape) {
    const std::string text = statusJson(threeSources());
    // rfind from position 0 returning 0 is a starts-with check: four-space indentation with admin
    // first, as an empty string.
    EXPECT_EQ(text.rfind("{\n    \"icestats\": {\n        \"admin\": \"\",\n", 0), 0u) << text;
    const std::string file = save(text);
    EXPECT_EQ(jq(file, ".icestats | keys_unsorted | join(\",\")"),
              "admin,host,location,server_id,server_start,server_start_iso8601,source");
    // Hidden and unconfigured mounts are left out.
    EXPECT_EQ(jq(file, ".icestats.source | map(.mount) | join(\",\")"), "/a");
    // Keys in the order written, not sorted; the m3u, pls and xspf links are the listen URL with a
    // suffix.
    EXPECT_EQ(jq(file, ".icestats.source[0] | keys_unsorted | join(\",\")"),
              "audio_info,dummy,genre,ice-bitrate,ice-channels,ice-samplerate,listeners,"
              "listenurl,m3u_url,mount,pls_url,server_description,server_name,server_type,"
              "server_url,stream_start,stream_start_iso8601,title,xspf_url");
    // Every source carries a dummy key whose value is null.
    EXPECT_EQ(jq(file, "[.icestats.source[] | has(\"dummy\") and .dummy == null] | all"), "true");
    EXPECT_EQ(jq(file,
                 ".icestats.source[0] | [.\"ice-bitrate\", .\"ice-channels\", "
                 ".\"ice-samplerate\", .listeners] | map(type) | unique | join(\",\")"),
              "number");
    EXPECT_EQ(jq(file,
                 ".icestats.source[0] | [.audio_info, .genre, .server_name, "
                 ".server_description, .server_url, .server_type, .listenurl, .m3u_url, "
                 ".pls_url, .xspf_url, .stream_start, .stream_start_iso8601] | join(\"|\")"),
              "|Jazz|Name|Desc|http://a.example/|audio/ogg|http://radio.example/a|"
              "http://radio.example/a/listen.m3u|http://radio.example/a/listen.pls|"
              "http://radio.example/a/listen.xspf|Tue, 05 Mar 2024 08:08:09 +0100|"
              "2024-03-05T08:08:09+0100");
    // The server block carries host, location, server_id and both start times.
    EXPECT_EQ(jq(file, ".icestats | [.host, .location, .server_id, .server_start] | join(\"|\")"),
              "radio.example|Earth|VEMO|Tue, 05 Mar 2024 08:08:09 +0100");
    // UTF-8 is written as it is, not as \u escapes.
    EXPECT_NE(text.find("\"title\": \"Gr\xC3\xBC\xC3\x9F"
                        "e\""),
              std::string::npos)
        << text;
}

// The links of every document name the port of the server's public listen socket, unless it
// is the scheme's own, as a playlist fetched without a Host header does.
TEST_F(Documents, ListenUrlNamesThePublicListenSocket) {
    struct Case {
        bool tls;
        uint16_t port;
        const char* url;
    } cases[] = {
        {false, 8000, "http://radio.example:8000/a"}, {false, 80, "http://radio.example/a"},
        {true, 8443, "https://radio.example:8443/a"}, {true, 443, "https://radio.example/a"},
        {false, 0, "http://radio.example/a"},  // no listen socket at all
    };
    for (const Case& c : cases) {
        ServerStatus status = threeSources();
        // TLS picks the scheme and whether 443 or 80 counts as the scheme's own port; that port,
        // like 0, is left out of the link.
        status.listenTLS = c.tls;
        status.listenPort = c.port;
        const std::string url = c.url;
        const std::string xml = save(adminStatsXml(status));
        EXPECT_EQ(queryTool({"xmllint", "--xpath",
                             "string(/icestats/source[@mount='/a']/listenurl)", xml}),
                  url);
        const std::string file = save(statusJson(status));
        EXPECT_EQ(jq(file,
                     ".icestats.source[0] | [.listenurl, .m3u_url, .pls_url, .xspf_url] | "
                     "join(\"|\")"),
                  url + "|" + url + "/listen.m3u|" + url + "/listen.pls|" + url + "/listen.xspf");
        // The page data builds the same link as both documents.
        EXPECT_EQ(statusPageData(status)["streams"][0]["listenurl"], url);
    }
}

TEST_F(Documents, StatusJsonWithoutVisibleMounts) {
    ServerStatus status = threeSources();
    // Erasing /a leaves only the hidden and unconfigured mounts, which the JSON leaves out.
    status.sources.erase(status.sources.begin());
    const std::string text = statusJson(status);
    // The source member is still written as an empty array, not null or missing, as the type and
    // length checks confirm.
    EXPECT_NE(text.find("\"source\": []"), std::string::npos) << text;
    const std::string file = save(text);
    EXPECT_EQ(jq(file, ".icestats.source | type"), "array");
    EXPECT_EQ(jq(file, ".icestats.source | length"), "0");
}

TEST_F(Documents, StatusPageDataHasNoDummyAndNoHiddenMounts) {
    json data = statusPageData(threeSources());
    // The page data has a single key, streams, holding only the visible mount.
    ASSERT_EQ(data.size(), 1u);
    ASSERT_EQ(data["streams"].size(), 1u);
    // Its one stream is exactly the JSON of source /a, minus nothing but dummy.
    EXPECT_EQ(data["streams"][0], sourceStatusJson(threeSources().sources[0], threeSources()));
    EXPECT_FALSE(data["streams"][0].contains("dummy"));
    ServerStatus none;
    // With no sources the page data is still an object with an empty streams array.
    EXPECT_EQ(statusPageData(none), json::parse(R"({"streams": []})"));
}

// A source may send anything in its headers and titles: markup, quotes, bytes that are not
// UTF-8, control bytes. Every document stays valid and shows the text, not markup.
TEST_F(Documents, HostileSourceText) {
    ServerStatus status;
    status.hostname = "radio.example";
    status.linkHost = "radio.example";
    SourceStatus s = liveSource();
    // Markup characters in the mount land in an attribute, so they must be escaped there as well.
    s.mount = "/a&b<c>";
    s.request = SourceRequestFields::fromHeaders(
        {{"ice-name", "A&B <script>"}, {"ice-genre", "caf\xE9\x01\x1B[31m"}});
    s.title = "He said \"hi\" <b>& 'bye'";
    // Two bytes that are not UTF-8; each becomes one replacement character in the XML.
    s.clientAddress = "\xFF\xFE";
    status.sources = {s};

    const std::string xml = adminStatsXml(status);
    expectWellFormed(xml);
    const std::string file = save(xml);
    EXPECT_EQ(xpath(file, "string(/icestats/source/@mount)"), "/a&b<c>");
    EXPECT_EQ(xpath(file, "string(/icestats/source/server_name)"), "A&B <script>");
    EXPECT_EQ(xpath(file, "string(/icestats/source/title)"), "He said \"hi\" <b>& 'bye'");
    // The byte \xE9 is not UTF-8 and is replaced, while the control bytes \x01 and \x1B, which XML
    // 1.0 refuses, are dropped; the printable "[31m" stays.
    EXPECT_EQ(xpath(file, "string(/icestats/source/genre)"), "caf\xEF\xBF\xBD[31m");
    EXPECT_EQ(xpath(file, "string(/icestats/source/source_ip)"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    expectWellFormed(listMountsXml(status));

    const std::string jsonFile = save(statusJson(status));
    EXPECT_EQ(jq(jsonFile, ".icestats.source[0].server_name"), "A&B <script>");
    // jq reads back the original text, so the JSON escapes quotes and markup instead of altering
    // them.
    EXPECT_EQ(jq(jsonFile, ".icestats.source[0].title"), "He said \"hi\" <b>& 'bye'");
    // The JSON keeps the control bytes (escaped) and replaces the Latin-1 byte.
    EXPECT_EQ(jq(jsonFile, ".icestats.source[0].genre | explode | map(tostring) | join(\",\")"),
              "99,97,102,65533,1,27,91,51,49,109");

    // The page is XML too: its data holds no byte XML refuses.
    json page = statusPageData(status);
    // Same replacement and dropped control bytes as the XML genre, because the page is rendered as
    // XML.
    EXPECT_EQ(page["streams"][0]["genre"], "caf\xEF\xBF\xBD[31m");
    EXPECT_EQ(page["streams"][0]["title"], "He said \"hi\" <b>& 'bye'");
}

// Whatever bytes arrive, the XML documents are well-formed and the JSON document parses.
TEST_F(Documents, RandomBytesKeepDocumentsValid) {
    // A fixed seed makes every run feed the same bytes, so a failure repeats.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    const auto junk = [&] {
        std::string text;
        for (int i = 0; i < 24; ++i) {
            text += static_cast<char>(byte(random));
        }
        return text;
    };
    ServerStatus status;
    status.hostname = "radio.example";
    status.linkHost = "radio.example";
    MountListenersStatus mount;
    mount.mount = junk();
    for (int i = 0; i < 50; ++i) {
        SourceStatus s = liveSource();
        // The index prefix keeps the 50 mount names distinct whatever the random bytes are.
        s.mount = fmt::format("/{}{}", i, junk());
        s.title = junk();
        s.request = SourceRequestFields::fromHeaders(
            {{"ice-name", junk()}, {"content-type", junk()}, {"user-agent", junk()}});
        status.sources.push_back(s);
        mount.listeners.push_back({junk(), junk(), i, static_cast<uint64_t>(i)});
    }
    // Only validity is demanded here; the text itself is unpredictable after replacement and
    // dropping.
    expectWellFormed(adminStatsXml(status));
    expectWellFormed(listMountsXml(status));
    expectWellFormed(listClientsXml(mount));
    const std::string jsonFile = save(statusJson(status));
    // All 50 sources have settings from liveSource and are not hidden, so none is left out of the
    // JSON.
    EXPECT_EQ(jq(jsonFile, ".icestats.source | length"), "50");
}
