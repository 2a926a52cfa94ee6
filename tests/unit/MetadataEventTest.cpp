#include <gtest/gtest.h>

#include <string>

#include "audio/MetadataEvent.h"

TEST(MetadataEvent, JsonIsCompactWithTrailingLineFeed) {
    struct Case {
        std::string title;
        std::string json;
    };
    const Case cases[] = {
        {"", "{\"metadata\":\"\"}\n"},
        {"Artist - Song", "{\"metadata\":\"Artist - Song\"}\n"},
        {"a\"b\\c/d", "{\"metadata\":\"a\\\"b\\\\c\\/d\"}\n"},
        // A line break in a title can never end the event's data line.
        {"one\ntwo\r", "{\"metadata\":\"one\\ntwo\\r\"}\n"},
        {"Bj\xc3\xb6rk", "{\"metadata\":\"Bj\xc3\xb6rk\"}\n"},
        // Bytes that are not UTF-8 (Latin-1, a cut sequence) become U+FFFD.
        {"Bj\xf6rk", "{\"metadata\":\"Bj\xef\xbf\xbdrk\"}\n"},
        {"cut \xc3", "{\"metadata\":\"cut \xef\xbf\xbd\"}\n"},
        {"\xff\xfe ok \xe2\x82\xac",
         "{\"metadata\":\"\xef\xbf\xbd\xef\xbf\xbd ok \xe2\x82\xac\"}\n"},
        // A title goes into the event as it was sent, apostrophes and semicolons included.
        {"x';StreamUrl='http://evil.example/';",
         "{\"metadata\":\"x';StreamUrl='http:\\/\\/evil.example\\/';\"}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(metadataJson(c.title), c.json);
    }
}

TEST(MetadataEvent, EventHasDataIdAndBlankLine) {
    std::string json = metadataJson("Song");
    std::string event = metadataEventText("Song");
    EXPECT_EQ(event, "data: " + json + "id: " + std::to_string(fnv1a64(json)) + "\n\n");
    EXPECT_EQ(event, metadataEventText("Song"));
    EXPECT_NE(event, metadataEventText("Song 2"));
}

TEST(MetadataEvent, Fnv1aKnownValues) {
    EXPECT_EQ(fnv1a64(""), 14695981039346656037ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}
