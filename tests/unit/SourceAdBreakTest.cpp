// A source's list of the running break's ads, which listeners that join the break start from:
// it holds one break's ads, at most a list's worth, and a new break replaces it.
#include <memory>
#include <string>

#include "ListenerSessionPeer.h"
#include "ads/MidrollAd.h"
#include "ads/MidrollAdList.h"

namespace {

class SourceAdBreakTest : public ListenerSessionPeer {};

std::shared_ptr<const MidrollAd> adOf(int64_t breakStart, int32_t offset) {
    return std::make_shared<const MidrollAd>(
        MidrollAd{std::make_shared<const std::string>("ad"), 1000, offset, "Ad", breakStart});
}

}  // namespace

TEST_F(SourceAdBreakTest, PendingAdsHoldTheCurrentBreaksAdsOnly) {
    auto source = makeSource("/pending-ads", 0x11);
    const int64_t first = source->startMidrollBreak(60000);
    for (int32_t i = 0; i < static_cast<int32_t>(kMaxAdsPerList); ++i) {
        EXPECT_TRUE(source->addPendingAd(adOf(first, i * 1000)));
    }
    // Markers may come at any rate: one break never holds more than a list's worth.
    EXPECT_FALSE(source->addPendingAd(adOf(first, 0)));
    EXPECT_EQ(source->pendingAds().size(), kMaxAdsPerList);

    // A new break replaces the pending one; ads of the old list that come late are not kept.
    const int64_t second = source->startMidrollBreak(60000);
    EXPECT_TRUE(source->pendingAds().empty());
    EXPECT_FALSE(source->addPendingAd(adOf(first, 0)));
    EXPECT_TRUE(source->addPendingAd(adOf(second, 0)));
    EXPECT_EQ(source->pendingAds().size(), 1u);
}
