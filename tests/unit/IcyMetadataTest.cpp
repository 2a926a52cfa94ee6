#include <gtest/gtest.h>

#include <string>

#include "audio/IcyMetadata.h"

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

// The text of a block: from after the length byte up to the zero padding.
std::string blockText(std::string_view title) {
    std::string block;
    IcyMetadata::buildBlock(title, block);
    return block.substr(1, block.find('\0', 1) - 1);
}

TEST(IcyMetadata, CutNeverSplitsAUtf8Character) {
    // Two-byte characters placed so that the cut falls inside one.
    std::string title(4062, 'a');
    for (int i = 0; i < 10; ++i) {
        title += "\xC3\xA9";
    }
    const std::string text = blockText(title);
    ASSERT_LT(text.size(), 13 + title.size() + 2);
    const unsigned char last = static_cast<unsigned char>(text[text.size() - 3]);
    EXPECT_TRUE(last == 'a' || last == 0xA9) << "ends on a whole character";
}

// Players end the title field at the first "';" (the block has no escapes) and many stop at
// a zero byte: a title can neither end the field early nor add fields of its own.
TEST(IcyMetadata, TitleCannotEndItsFieldOrAddOthers) {
    struct Case {
        std::string title;
        std::string text;
    };
    const Case cases[] = {
        {"x';StreamUrl='http://evil.example/';",
         "StreamTitle='x' ;StreamUrl='http://evil.example/' ;';"},
        {";starts with a semicolon", "StreamTitle=' ;starts with a semicolon';"},
        // Apostrophes alone, or at the end, end nothing.
        {"Don't Stop", "StreamTitle='Don't Stop';"},
        {"Rock 'n' Roll'", "StreamTitle='Rock 'n' Roll'';"},
        {"a; b", "StreamTitle='a; b';"},
        // Control bytes are dropped; UTF-8 stays.
        {std::string("one\0two", 7), "StreamTitle='onetwo';"},
        {"line\r\nbreak\t\x7f", "StreamTitle='linebreak';"},
        {"Bj\xc3\xb6rk", "StreamTitle='Bj\xc3\xb6rk';"},
    };
    for (const auto& c : cases) {
        const std::string text = blockText(c.title);
        EXPECT_EQ(text, c.text);
        // As a player reads it: the title runs to the first "';", which ends the text.
        EXPECT_EQ(text.find("';"), text.size() - 2) << text;
    }
    // Spaces put in near the end never push the text past what the length byte can count.
    std::string block;
    IcyMetadata::buildBlock(std::string(3000, 'a') + std::string(2000, '\'') + ";';';", block);
    EXPECT_LE(block.size(), 255u * 16 + 1);
    EXPECT_EQ(blockText(std::string(5000, ';')).size(), IcyMetadata::kMaxTextBytes);
}
