/*
 * Tests urlEncode and encodeForm: every byte but ASCII letters and digits becomes upper-case %XX,
 * a space becomes "+", and the form's pairs are joined with "&" in name order, whatever order they
 * are given in.
 */
#include <gtest/gtest.h>

#include "client/FormEncoding.h"

TEST(FormEncoding, EncodesEveryByteButLettersAndDigits) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09", "AZaz09"},
        {"/live", "%2Flive"},
        {"A&B", "A%26B"},
        {"a b", "a+b"},
        {"-._~", "%2D%2E%5F%7E"},
        {"=+%?#", "%3D%2B%25%3F%23"},
        {"\xC3\xA9", "%C3%A9"},  // a two-byte UTF-8 letter, upper-case hex
        {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
        {"\r\n", "%0D%0A"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(urlEncode(in), out) << in;
    }
}

TEST(FormEncoding, FormJoinsPairsInNameOrder) {
    EXPECT_EQ(encodeForm({}), "");
    EXPECT_EQ(encodeForm({{"song", "A&B"}, {"mount", "/live"}}), "mount=%2Flive&song=A%26B");
    // An empty value still keeps its "=", and names are encoded the same way as values.
    EXPECT_EQ(encodeForm({{"a b", ""}, {"k", "x y"}}), "a+b=&k=x+y");
}
