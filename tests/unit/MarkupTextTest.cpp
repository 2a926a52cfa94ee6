#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/MarkupText.h"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

TEST(MarkupText, ValidUtf8ReplacesEachIllFormedPart) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain ASCII", "plain ASCII"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x98\x83 \xF0\x9F\x8E\xB5",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x98\x83 \xF0\x9F\x8E\xB5"},
        {"Latin-1 caf\xE9!", "Latin-1 caf" + R + "!"},
        {"lone continuation \x80\xBF", "lone continuation " + R + R},
        {"overlong \xC0\xAF and \xE0\x80\xAF", "overlong " + R + R + " and " + R + R + R},
        {"surrogate \xED\xA0\x80", "surrogate " + R + R + R},
        {"above U+10FFFF \xF4\x90\x80\x80", "above U+10FFFF " + R + R + R + R},
        {"cut \xE2\x98 then ASCII", "cut " + R + " then ASCII"},
        {"cut at the end \xF0\x9F\x8E", "cut at the end " + R},
        {"\xFF\xFE", R + R},
        // The byte that broke a sequence starts the next one.
        {"\xE2\xC3\xBC", R + "\xC3\xBC"},
        {std::string("nul \0 stays", 11), std::string("nul \0 stays", 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(validUtf8(c.in), c.out);
    }
}

// The JSON documents leave the repair to the JSON library; the XML documents and the status
// page use validUtf8. A title must read the same in all of them.
TEST(MarkupText, ValidUtf8ReplacesLikeTheJsonLibrary) {
    std::mt19937 random(20240607);
    // Bytes around the UTF-8 boundaries, so that most strings hold (nearly) valid sequences.
    const unsigned char pool[] = {'a',  ' ',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                  0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
                                  0xF1, 0xF3, 0xF4, 0xF5, 0xFF, 0x00, 0x01, 0x22, 0x5C};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof pool - 1);
    std::uniform_int_distribution<int> length(0, 12);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n) {
            text += static_cast<char>(pool[pick(random)]);
        }
        const std::string expected =
            nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::string ours;
        ASSERT_NO_THROW(ours = nlohmann::json(validUtf8(text)).dump())
            << testing::PrintToString(text);
        ASSERT_EQ(ours, expected) << testing::PrintToString(text);
    }
}

TEST(MarkupText, XmlCharactersDropWhatXmlForbids) {
    EXPECT_EQ(xmlCharacters("a\tb\nc\rd"), "a\tb\nc\rd");
    EXPECT_EQ(
        xmlCharacters(std::string("\0\x01\x08\x0B\x0C\x1B\x1F|\x7F|", 10) + "\xC2\x80\xC2\x9F|"),
        "||"
        "|");
    EXPECT_EQ(xmlCharacters("\xC2\xA0\xEF\xBF\xBD\xEF\xBF\xBE\xEF\xBF\xBF\xF0\x9F\x8E\xB5"),
              "\xC2\xA0\xEF\xBF\xBD\xF0\x9F\x8E\xB5");
    EXPECT_EQ(xmlCharacters("bad \xFF\x01"), "bad " + R);
}

TEST(MarkupText, EscapeXmlText) {
    EXPECT_EQ(escapeXmlText("A&B <script>\"it's\""), "A&amp;B &lt;script&gt;&quot;it&apos;s&quot;");
    EXPECT_EQ(escapeXmlText("  "), "&#32; ");
    // Spaces only once the control bytes are gone.
    EXPECT_EQ(escapeXmlText("\x01 \x02"), "&#32;");
    EXPECT_EQ(escapeXmlText("\x01\x02"), "");
    EXPECT_EQ(escapeXmlText("\xE9<"), R + "&lt;");
}
