// The health, mount health and metadata history documents, built from copies of the sources'
// figures; the status a /health reply takes; and who may read the health pages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeRequest.h"
#include "admin/AdminHandlers.h"
#include "admin/HealthDocuments.h"
#include "foundation/Base64.h"
#include "foundation/PasswordHash.h"
#include "streaming/StreamingServices.h"

using json = nlohmann::json;

namespace {

// 2024-03-05 07:08:09.1234567 UTC.
constexpr int64_t kLoadTime = 1709622489LL * 10000000 + 1234567;

// Every mount built here has the same format and title; only the name, the pool and the listener
// count vary.
MountHealth mount(const std::string& name, const std::string& pool, uint32_t listeners) {
    MountHealth m;
    m.mount = name;
    m.pool = pool;
    m.listeners = listeners;
    m.title = "Artist - Song";
    m.state = SourceState::Active;
    m.bitrate = 128;
    m.channels = 2;
    m.samplerate = 44100;
    m.codec = CodecKind::MP3;
    m.contentType = "audio/mpeg";
    return m;
}

// With no mounts, both objects are empty, both counts are zero and no optional key is written.
// Keys come sorted at a four-space indent, and the reload time is the load time divided by
// 10,000,000 with the fraction dropped: 1709622489.1234567 becomes 1709622489.
TEST(HealthDocuments, EmptyServerIsWrittenByteForByte) {
    HealthStatus status;
    status.configLoadTime = kLoadTime;
    EXPECT_EQ(buildHealthJSON(status),
              "{\n"
              "    \"last_config_reload\": 1709622489,\n"
              "    \"mount_pools\": {},\n"
              "    \"mounts\": {},\n"
              "    \"total_listener_count\": 0,\n"
              "    \"total_source_count\": 0\n"
              "}");
}

// Pools sum their mounts' listeners, default 3+4 = 7 and speech 2+0 = 2, and the total is 9.
TEST(HealthDocuments, PoolsAndTotalsSumTheMountsListeners) {
    HealthStatus status;
    status.mounts = {mount("/a", "default", 3), mount("/b", "default", 4),
                     mount("/talk", "speech", 2), mount("/quiet", "speech", 0)};
    json doc = json::parse(buildHealthJSON(status));
    EXPECT_EQ(doc["mount_pools"], json::parse(R"({"default": {"listener_count": 7},
                                                  "speech": {"listener_count": 2}})"));
    EXPECT_EQ(doc["total_listener_count"], 9);
    // The source count is the number of mounts, including /quiet with no listeners.
    EXPECT_EQ(doc["total_source_count"], 4);
    ASSERT_EQ(doc["mounts"].size(), 4u);
    EXPECT_EQ(doc["mounts"]["/b"]["listener_count"], 4);
    EXPECT_EQ(doc["mounts"]["/quiet"]["listener_count"], 0);
}

// A key is present when its optional holds a value, whatever that value is, so 0.0 and false are
// still written; the version is written only when the text is non-empty.
TEST(HealthDocuments, OptionalMembersFollowTheConfiguration) {
    struct Case {
        std::optional<double> bandwidth;
        std::optional<bool> relay;
        std::string version;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {{}, {}, "", {}, {"bandwidth_mbps", "rr_status_ok", "config_version"}},
        {0.0, false, "v7", {"bandwidth_mbps", "rr_status_ok", "config_version"}, {}},
        {12.5, {}, "", {"bandwidth_mbps"}, {"rr_status_ok", "config_version"}},
        {{}, true, "", {"rr_status_ok"}, {"bandwidth_mbps", "config_version"}},
    };
    for (const Case& c : cases) {
        HealthStatus status;
        status.bandwidthMbps = c.bandwidth;
        status.relayHealthy = c.relay;
        status.configVersion = c.version;
        json doc = json::parse(buildHealthJSON(status));
        for (const auto& key : c.present) {
            EXPECT_TRUE(doc.contains(key)) << key;
        }
        for (const auto& key : c.absent) {
            EXPECT_FALSE(doc.contains(key)) << key;
        }
        // The relay flag is written as a JSON boolean equal to the value held.
        if (c.relay) {
            EXPECT_EQ(doc["rr_status_ok"], *c.relay);
        }
        if (!c.version.empty()) {
            EXPECT_EQ(doc["config_version"], c.version);
        }
    }
}

// The figure passes through single precision, so the expected value is the float widened to
// double, not the decimal literal, and it must stay a floating JSON number.
TEST(HealthDocuments, BandwidthIsTheSinglePrecisionFigureWidened) {
    HealthStatus status;
    status.bandwidthMbps = 0.049999237f;
    json doc = json::parse(buildHealthJSON(status));
    EXPECT_EQ(doc["bandwidth_mbps"].get<double>(), static_cast<double>(0.049999237f));
    EXPECT_TRUE(doc["bandwidth_mbps"].is_number_float());
}

// Nested objects are also sorted by key, and the title appears as metadata.now_playing.
TEST(HealthDocuments, MountObjectByteForByte) {
    MountHealth m = mount("/live", "default", 5);
    EXPECT_EQ(buildMountHealthDocument(m),
              "{\n"
              "    \"format\": {\n"
              "        \"bitrate\": 128,\n"
              "        \"channels\": 2,\n"
              "        \"codec\": \"MP3\",\n"
              "        \"content_type\": \"audio/mpeg\",\n"
              "        \"samplerate\": 44100\n"
              "    },\n"
              "    \"listener_count\": 5,\n"
              "    \"metadata\": {\n"
              "        \"now_playing\": \"Artist - Song\"\n"
              "    },\n"
              "    \"status\": \"Active\"\n"
              "}");
}

// Codec and state come in as raw integers cast to the enums. Values past the named ones in either
// direction, such as 11, 5 or -1, give "Unknown" rather than failing.
TEST(HealthDocuments, MountObjectNamesAndMissingContentType) {
    struct Case {
        int32_t codec;
        int32_t state;
        const char* codecName;
        const char* stateName;
    };
    const Case cases[] = {
        {0, 0, "Uninitialized", "Intialized"}, {3, 1, "Vorbis", "Connecting"},
        {7, 2, "AAC-LC", "Retrying"},          {10, 4, "xHE-AAC", "Stopped"},
        {11, 5, "Unknown", "Unknown"},         {-1, -1, "Unknown", "Unknown"},
    };
    for (const Case& c : cases) {
        MountHealth m = mount("/live", "default", 0);
        m.codec = static_cast<CodecKind>(c.codec);
        m.state = static_cast<SourceState>(c.state);
        // Without a content type, the key is left out of "format" rather than written as null.
        m.contentType.reset();
        json object = buildMountHealthJSON(m);
        EXPECT_EQ(object["format"]["codec"], c.codecName);
        EXPECT_EQ(object["status"], c.stateName);
        EXPECT_FALSE(object["format"].contains("content_type"));
    }
}

// The lone byte that is not valid UTF-8 becomes the three bytes of the replacement character while
// the valid two-byte sequences pass unchanged, and the full health document holding that mount
// still parses.
TEST(HealthDocuments, InvalidUtf8TitleIsReplacedNotFatal) {
    MountHealth m = mount("/live", "default", 0);
    m.title = "caf\xe9 \xc3\xa9t\xc3\xa9";
    json object = json::parse(buildMountHealthDocument(m));
    EXPECT_EQ(object["metadata"]["now_playing"], "caf\xef\xbf\xbd \xc3\xa9t\xc3\xa9");
    HealthStatus status;
    status.mounts = {m};
    EXPECT_NO_THROW(json::parse(buildHealthJSON(status)));
}

TEST(HealthDocuments, MetadataHistoryNewestFirstInMilliseconds) {
    // An empty history is the literal null, not an empty array.
    EXPECT_EQ(buildMetadataHistoryJSON({}), "null");
    // Entries keep the order given, newest first, and timestamps are the times divided by 10,000
    // with the fraction dropped: (kLoadTime + 20000000) / 10000 = 1709622491123.
    std::vector<TitleHistoryEntry> history = {
        {"third", kLoadTime + 20000000}, {"second", kLoadTime + 10000000}, {"first", kLoadTime}};
    const std::string text = buildMetadataHistoryJSON(history);
    json doc = json::parse(text);
    ASSERT_TRUE(doc.is_array());
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc[0], json::parse(R"({"metadata": {"song": "third"},
                                      "timestamp": 1709622491123})"));
    EXPECT_EQ(doc[2]["metadata"]["song"], "first");
    EXPECT_EQ(doc[2]["timestamp"], 1709622489123);
    // The text is pretty-printed at a four-space indent, like the health document.
    EXPECT_EQ(text.substr(0, 30), "[\n    {\n        \"metadata\": {\n");
}

// Over capacity is checked first, so it decides the reason whenever it holds, and both refusals
// answer 403.
TEST(HealthDocuments, OverCapacityWinsOverReplicationFailure) {
    struct Case {
        bool overCapacity;
        bool relayHealthy;
        int status;
        std::string reason;
    };
    const Case cases[] = {
        {false, true, 200, "OK"},
        {false, false, 403, "Replication Failure"},
        {true, true, 403, "Over Capacity"},
        {true, false, 403, "Over Capacity"},
    };
    for (const Case& c : cases) {
        HealthVerdict verdict = healthVerdict(c.overCapacity, c.relayHealthy);
        EXPECT_EQ(verdict.status, c.status);
        EXPECT_EQ(verdict.reason, c.reason);
    }
}

// The handlers on a server without sources, the health checker not running (healthy, nothing
// measured): who may read what.
struct HealthAccessCase {
    std::string path;
    std::string method;
    // The field is named `password`, but no case ever checks the user name.
    std::optional<std::string> password;  // sent as Basic credentials when set
    // The one status the request is expected to get.
    int status;
};

// Dispatches a request the way the server's routes would and returns every status the request was
// given, so a vector of one status means exactly one reply. When `body` is given, it receives the
// reply text after its first CRLF.
std::vector<int> answer(StreamingServices& streaming, const HealthAccessCase& c,
                        std::string* body = nullptr) {
    auto request = std::make_shared<FakeRequest>(c.path, c.method);
    if (c.password) {
        // The user name is fixed, and only the password varies across cases.
        request->headers()["authorization"] = "Basic " + base64Encode("probe:" + *c.password);
    }
    if (c.path == "/health") {
        handleHealth(request, streaming);
    } else if (c.path.ends_with("/metadata-history")) {
        // The mount name is the path up to its second slash: "/nowhere/metadata-history".find('/',
        // 1) is 8, giving "/nowhere".
        request->setPath(c.path.substr(0, c.path.find('/', 1)));
        handleMetadataHistory(request, streaming);
    } else {
        request->setPath(c.path.substr(0, c.path.find('/', 1)));
        handleMountHealth(request, streaming);
    }
    // A hashed password is answered later, on the request's strand.
    request->runPosted();
    // Whatever the outcome, the request is finished exactly once and its keep-alive is looked at.
    EXPECT_EQ(request->finished, 1) << c.path;
    EXPECT_GE(request->keepAliveChecks, 1) << c.path;
    if (body != nullptr) {
        *body = request->replyText.substr(request->replyText.find("\r\n") + 2);
    }
    return request->statuses;
}

TEST(HealthPages, HealthPasswordPlainOrHashedAndHeadWithoutCredentials) {
    for (bool hashed : {false, true}) {
        SCOPED_TRACE(hashed ? "hashed" : "plain");
        auto config = std::make_shared<ServerConfig>();
        // A fixed salt and 1000 rounds give the same stored text on every run.
        config->healthPassword =
            hashed ? hashPasswordWithSalt("s3cret", "abcdefghijklmnopqrstuv", 1000) : "s3cret";
        auto guarded = std::make_shared<MountConfig>();
        guarded->name = "/guarded";
        guarded->healthPassword = "m0unt";
        config->mounts = {{"/guarded", guarded}};
        StreamingServices streaming(config);
        // HEAD gets 200 without credentials, while near misses on GET (none, empty, a prefix, a
        // trailing space, the stored text plus "x") all get 401.
        const HealthAccessCase cases[] = {
            {"/health", "HEAD", {}, 200},
            {"/health", "GET", {}, 401},
            {"/health", "GET", "", 401},
            {"/health", "GET", "s3cre", 401},
            {"/health", "GET", "s3cret ", 401},
            {"/health", "GET", config->healthPassword + "x", 401},
            {"/health", "GET", "s3cret", 200},
            // No source: 404 before the password is looked at.
            {"/guarded/health", "GET", {}, 404},
            {"/guarded/health", "GET", "m0unt", 404},
            {"/nowhere/metadata-history", "GET", {}, 404},
        };
        for (const HealthAccessCase& c : cases) {
            EXPECT_EQ(answer(streaming, c), std::vector<int>{c.status})
                << c.method << " " << c.path << " " << c.password.value_or("(none)");
        }
        if (hashed) {
            // The hash text itself is no password.
            EXPECT_EQ(answer(streaming, {"/health", "GET", config->healthPassword, 0}),
                      std::vector<int>{401});
        }
        // The HEAD reply has no body, and the authorized GET body is the health document with no
        // sources.
        std::string body;
        answer(streaming, {"/health", "HEAD", {}, 200}, &body);
        EXPECT_EQ(body, "");
        answer(streaming, {"/health", "GET", "s3cret", 200}, &body);
        EXPECT_EQ(json::parse(body)["total_source_count"], 0);
    }
}

// With no health password configured, no check is made, so arbitrary credentials are let through
// as well.
TEST(HealthPages, NoHealthPasswordMeansNoCredentials) {
    StreamingServices streaming(std::make_shared<ServerConfig>());
    EXPECT_EQ(answer(streaming, {"/health", "GET", {}, 200}), std::vector<int>{200});
    EXPECT_EQ(answer(streaming, {"/health", "GET", "anything", 200}), std::vector<int>{200});
}

}  // namespace
