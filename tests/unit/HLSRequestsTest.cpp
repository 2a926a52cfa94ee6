#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "hls/HLSHandlers.h"
#include "hls/HLSListenerSession.h"
#include "hls/HLSPlayerAdmissions.h"

namespace {

TEST(HLSRequests, TheMountComesFromThePathOnce) {
    const std::pair<const char*, const char*> cases[] = {
        {"/live/hls.m3u8", "/live"},
        {"/a/b/hls.m3u8", "/a/b"},
        {"/live/hls.m3u8/x/hls.m3u8", "/live"},  // the first one counts
        {"/hls.m3u8", nullptr},
        {"//hls.m3u8", nullptr},
        {"/../hls.m3u8", nullptr},
        {"/a/../b/hls.m3u8", nullptr},
        {"/live/xhls.m3u8", nullptr},
        {"/li\x01ve/hls.m3u8", nullptr},
    };
    for (const auto& [path, mount] : cases) {
        auto got = hlsMountFromPath(path);
        if (mount == nullptr) {
            EXPECT_FALSE(got.has_value()) << path;
        } else {
            EXPECT_EQ(got.value_or("(none)"), mount) << path;
        }
    }
}

// Only the spelling the master playlist gives (std::to_string of the number) names a session.
TEST(HLSRequests, LsidsAreReadOnlyInTheFormTheyAreIssued) {
    for (uint64_t lsid : {uint64_t{0}, uint64_t{5}, uint64_t{42}, UINT64_MAX}) {
        EXPECT_EQ(parseLsid(std::to_string(lsid)), lsid);
    }
    const std::string tenKilobytes(10240, '7');
    for (std::string_view bad :
         {"", "abc", "12a", "+", "-", "+-1", " 1", "1 ", "18446744073709551616", "-1", "+42",
          "-18446744073709551615", "0005", "00", "042", "0x2a", "\xd9\xa1"}) {
        EXPECT_FALSE(parseLsid(bad).has_value()) << bad;
    }
    EXPECT_FALSE(parseLsid(tenKilobytes).has_value());
}

TEST(HLSRequests, KeepAliveCoversThreeTargetDurations) {
    using std::chrono::seconds;
    EXPECT_EQ(hlsKeepAlive(true, 6), seconds(45));
    EXPECT_EQ(hlsKeepAlive(false, 6), seconds(20));
    // A 32 kbit/s stream with the default segment size: 24 s segments.
    EXPECT_EQ(hlsKeepAlive(true, 24), seconds(72));
    EXPECT_EQ(hlsKeepAlive(false, 24), seconds(72));
    EXPECT_EQ(hlsKeepAlive(false, 0), seconds(20));
}

// One request of an lsid admits the player; the others that come meanwhile wait and resume
// once it has ended, however it ends: registered, refused, or dropped on the way.
TEST(HLSRequests, OneRequestOfAPlayerAdmitsItAndTheOthersWait) {
    using Kind = HLSPlayerAdmissions::TurnKind;
    auto admissions = HLSPlayerAdmissions::create();
    bool registered = false;
    const auto isRegistered = [&] { return registered; };
    int resumed = 0;
    const auto resume = [&] { ++resumed; };

    auto first = admissions->enter(7, isRegistered, resume);
    ASSERT_EQ(first.kind, Kind::Admit);
    ASSERT_TRUE(first.admission);
    EXPECT_EQ(admissions->enter(7, isRegistered, resume).kind, Kind::Wait);
    EXPECT_EQ(admissions->enter(7, isRegistered, resume).kind, Kind::Wait);
    // Another player is admitted on its own.
    auto other = admissions->enter(8, isRegistered, resume);
    EXPECT_EQ(other.kind, Kind::Admit);
    EXPECT_EQ(admissions->pending(), 2u);

    registered = true;
    first.admission->end();
    EXPECT_EQ(resumed, 2);
    first.admission->end();  // once only
    EXPECT_EQ(resumed, 2);
    EXPECT_EQ(admissions->enter(7, isRegistered, resume).kind, Kind::Known);

    // An admission dropped without an end still lets its waiters go.
    registered = false;
    EXPECT_EQ(admissions->enter(8, isRegistered, resume).kind, Kind::Wait);
    other.admission.reset();
    EXPECT_EQ(resumed, 3);
    EXPECT_EQ(admissions->pending(), 0u);
    EXPECT_EQ(admissions->enter(8, isRegistered, resume).kind, Kind::Admit);
}

}  // namespace
