#include <gtest/gtest.h>

#include <string>

#include "streaming/IcyMetadata.h"

namespace {
std::string bytesOf(boost::asio::const_buffer b) {
    return std::string(static_cast<const char*>(b.data()), b.size());
}
}  // namespace

TEST(IcyMetadata, BlockLayoutForShortAndEmptyTitles) {
    struct Case {
        std::string title;
        uint8_t units;
    };
    const Case cases[] = {{"abc", 2}, {"", 2}, {std::string(17, 'x'), 3}};
    for (const auto& c : cases) {
        std::string block;
        IcyMetadata::buildBlock(c.title, block);
        const std::string text = "StreamTitle='" + c.title + "';";
        ASSERT_EQ(block.size(), std::size_t(c.units) * 16 + 1) << c.title;
        EXPECT_EQ(uint8_t(block[0]), c.units);
        EXPECT_EQ(block.substr(1, text.size()), text);
        // Zero padding, and at least one zero byte after the text.
        EXPECT_GT(block.size(), text.size() + 1);
        for (std::size_t i = 1 + text.size(); i < block.size(); ++i) {
            EXPECT_EQ(block[i], '\0');
        }
    }
}

TEST(IcyMetadata, UnchangedTitleCostsOneZeroByteAndAChangeResendsTheBlock) {
    IcyMetadata icy;
    EXPECT_EQ(icy.next("abc").size(), 33u);
    EXPECT_EQ(bytesOf(icy.next("abc")), std::string(1, '\0'));
    const std::string changed = bytesOf(icy.next("song two"));
    EXPECT_EQ(changed.substr(1, 23), "StreamTitle='song two';");
    EXPECT_EQ(bytesOf(icy.next("song two")), std::string(1, '\0'));
    // The first block always carries the text, even for an empty title.
    IcyMetadata fresh;
    EXPECT_EQ(fresh.next("").size(), 33u);
}

TEST(IcyMetadata, LongTitlesAreCutSoTheLengthByteNeverOverflows) {
    for (std::size_t titleLength : {4000u, 4062u, 4063u, 4064u, 4079u, 5000u, 100000u}) {
        std::string block;
        IcyMetadata::buildBlock(std::string(titleLength, 'a'), block);
        const uint8_t units = uint8_t(block[0]);
        EXPECT_GE(units, 1);
        EXPECT_EQ(block.size(), std::size_t(units) * 16 + 1) << titleLength;
        EXPECT_LE(block.size(), 255u * 16 + 1);
        const std::size_t end = block.find('\0', 1);
        ASSERT_NE(end, std::string::npos);
        const std::string text = block.substr(1, end - 1);
        EXPECT_EQ(text.substr(0, 13), "StreamTitle='");
        EXPECT_EQ(text.substr(text.size() - 2), "';") << "the terminator survives the cut";
        EXPECT_LE(text.size(), IcyMetadata::kMaxTextBytes);
    }
    EXPECT_EQ(IcyMetadata::lengthUnits(4078), 255);
}

TEST(IcyMetadata, CutNeverSplitsAUtf8Character) {
    // Two-byte characters placed so that the cut falls inside one.
    std::string title(4062, 'a');
    for (int i = 0; i < 10; ++i) {
        title += "\xC3\xA9";
    }
    const std::string_view fitted = IcyMetadata::fitTitle(title);
    ASSERT_LT(fitted.size(), title.size());
    const unsigned char last = static_cast<unsigned char>(fitted.back());
    EXPECT_TRUE(last == 'a' || last == 0xA9) << "ends on a whole character";
}
