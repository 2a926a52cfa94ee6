// Ad lists: offsets from the durations before each ad, the default title, and lists refused
// whole (a bad element never starts a part of a break).
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "ads/AdManager.h"
#include "ads/MidrollAdList.h"

namespace {

struct ListCase {
    const char* name;  // of the case in the test's name
    const char* body;
    bool accepted;
    std::vector<int32_t> offsets;
    std::vector<int32_t> durations;
};

// Shown as the case's name, not as the bytes of the structure.
void PrintTo(const ListCase& c, std::ostream* out) {
    *out << c.name;
}

class MidrollAdListTest : public testing::TestWithParam<ListCase> {};

TEST_P(MidrollAdListTest, ReadsOrRefusesTheWholeList) {
    const ListCase& c = GetParam();
    MidrollAdList list = readMidrollAdList(c.body, "Back soon");
    EXPECT_EQ(!list.error.has_value(), c.accepted) << c.body;
    if (!c.accepted) {
        EXPECT_TRUE(list.ads.empty()) << c.body;
        return;
    }
    std::vector<int32_t> offsets, durations;
    for (const auto& ad : list.ads) {
        offsets.push_back(ad.offsetMsec);
        durations.push_back(ad.durationMsec);
    }
    EXPECT_EQ(offsets, c.offsets) << c.body;
    EXPECT_EQ(durations, c.durations) << c.body;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, MidrollAdListTest,
    testing::Values(
        ListCase{"ThreeAdsOffsetsAddUp",
                 R"({"ads":[{"url":"http://a/1","duration_msec":10000},
                             {"url":"http://a/2","duration_msec":15000},
                             {"url":"http://a/3","duration_msec":5000}]})",
                 true,
                 {0, 10000, 25000},
                 {10000, 15000, 5000}},
        ListCase{"FractionalDurationIsCut",
                 R"({"ads":[{"url":"http://a/1","duration_msec":12000.7}]})",
                 true,
                 {0},
                 {12000}},
        ListCase{"NullIsAnEmptyList", "null", true, {}, {}},
        ListCase{"NoAdsMemberIsAnEmptyList", R"({"other":1})", true, {}, {}},
        ListCase{"NullAdsIsAnEmptyList", R"({"ads":null})", true, {}, {}},
        ListCase{
            "TopLevelArrayRefused", R"([{"url":"http://a/1","duration_msec":1}])", false, {}, {}},
        ListCase{"DurationAsTextRefusesTheWholeList",
                 R"({"ads":[{"url":"http://a/1","duration_msec":1000},
                             {"url":"http://a/2","duration_msec":"2000"}]})",
                 false,
                 {},
                 {}},
        ListCase{"MissingURLRefused", R"({"ads":[{"duration_msec":1000}]})", false, {}, {}},
        ListCase{"TitleNotTextRefused",
                 R"({"ads":[{"url":"http://a/1","duration_msec":1000,"title":7}]})",
                 false,
                 {},
                 {}},
        ListCase{"NegativeDurationRefused",
                 R"({"ads":[{"url":"http://a/1","duration_msec":-5}]})",
                 false,
                 {},
                 {}},
        ListCase{"TotalPastTheLimitRefused",
                 R"({"ads":[{"url":"http://a/1","duration_msec":2147483647},
                             {"url":"http://a/2","duration_msec":1}]})",
                 false,
                 {},
                 {}},
        ListCase{"ElementNotAnObjectRefused", R"({"ads":[7]})", false, {}, {}},
        ListCase{"AdsAsObjectRefused", R"({"ads":{}})", false, {}, {}},
        ListCase{"CutOffTextRefused", "{\"ads\":[", false, {}, {}},
        ListCase{"CommentRefused", "// x\nnull", false, {}, {}}),
    [](const testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(MidrollAdList, TitleFromTheAdOrTheDefault) {
    MidrollAdList list = readMidrollAdList(
        R"({"ads":[{"url":"http://a/1","duration_msec":1,"title":"Sponsor"},
                   {"url":"http://a/2","duration_msec":1}]})",
        "Back soon");
    ASSERT_EQ(list.ads.size(), 2u);
    EXPECT_EQ(list.ads[0].title, "Sponsor");
    EXPECT_EQ(list.ads[1].title, "Back soon");
    EXPECT_EQ(list.ads[1].url, "http://a/2");
    EXPECT_EQ(list.totalDurationMsec(), 2);
}

// An ad URL the cache would never fetch refuses the list when it is read, naming the element
// and the URL (without its query); the list and the cache take the same URLs.
TEST(MidrollAdList, AnAdURLTheCacheWouldNotFetchRefusesTheWholeList) {
    static constexpr const char* kNotHTTP = "\"url\" is not an http or https URL: ";
    static constexpr const char* kBadPort = "\"url\" has no port from 1 to 65535: ";
    struct Case {
        const char* url;
        const char* shown;  // in the error; null when the URL is taken
        const char* fault = kNotHTTP;
    };
    const Case cases[] = {
        {"http://a/1.mp3", nullptr},
        {"https://ads.example:8443/x.mp3?token=t", nullptr},
        {"HTTPS://ads.example/x.mp3", nullptr},  // the scheme in any case
        {"Http://ads.example/x.mp3", nullptr},
        {"http://127.0.0.1:65535/ad.mp3", nullptr},
        {"http://127.0.0.1:080/ad.mp3", nullptr},
        {"http://127.0.0.1:/ad.mp3", nullptr},  // an empty port is the scheme's own
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"FILE:///etc/passwd", "FILE:///etc/passwd"},
        {"ftp://ads.example/x.mp3?token=secret", "ftp://ads.example/x.mp3"},
        {"ads/intro.mp3", "ads/intro.mp3"},  // a path under the web root is for pre- and postrolls
        {"http:///no-host.mp3", "http:///no-host.mp3"},
        {"http://:8000/no-host.mp3", "http://:8000/no-host.mp3"},
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"", ""},
        // A port no connection can be made to: every slot of the ad would fail its download.
        {"Http://127.0.0.1:99999/ad.mp3", "Http://127.0.0.1:99999/ad.mp3", kBadPort},
        {"http://127.0.0.1:65536/ad.mp3", "http://127.0.0.1:65536/ad.mp3", kBadPort},
        {"http://127.0.0.1:0/ad.mp3", "http://127.0.0.1:0/ad.mp3", kBadPort},
        {"http://127.0.0.1:99999999999999999999/ad.mp3?k=v",
         "http://127.0.0.1:99999999999999999999/ad.mp3", kBadPort},
        {"http://127.0.0.1:8o/ad.mp3", "http://127.0.0.1:8o/ad.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The URL as the second ad: the first, good one does not start either.
        const std::string body = std::string(R"({"ads":[{"url":"http://a/0","duration_msec":1},)") +
                                 R"({"url":")" + c.url + R"(","duration_msec":1}]})";
        const MidrollAdList list = readMidrollAdList(body, "");
        EXPECT_EQ(isFetchableAdURL(c.url), c.shown == nullptr);
        if (c.shown == nullptr) {
            EXPECT_FALSE(list.error.has_value()) << *list.error;
            EXPECT_EQ(list.ads.size(), 2u);
            continue;
        }
        ASSERT_TRUE(list.error.has_value());
        EXPECT_TRUE(list.ads.empty());
        EXPECT_EQ(*list.error, std::string("ad 2: ") + c.fault + c.shown);
    }
}

TEST(MidrollAdList, ListsLongerThanABreakHoldsAreRefusedNamingTheirLength) {
    struct Case {
        std::size_t ads;
        bool accepted;
    };
    for (const Case c : {Case{1, true}, Case{100, true}, Case{101, false}, Case{10000, false}}) {
        std::string body = R"({"ads":[)";
        for (std::size_t i = 0; i < c.ads; ++i) {
            body += (i ? "," : "") + std::string(R"({"url":"http://a/)") + std::to_string(i) +
                    R"(","duration_msec":1000})";
        }
        body += "]}";
        const MidrollAdList list = readMidrollAdList(body, "");
        EXPECT_EQ(!list.error.has_value(), c.accepted) << c.ads;
        if (c.accepted) {
            EXPECT_EQ(list.ads.size(), c.ads);
        } else {
            EXPECT_TRUE(list.ads.empty());
            EXPECT_NE(list.error->find(std::to_string(c.ads) + " ads"), std::string::npos)
                << *list.error;
        }
    }
}

}  // namespace
