/*
 * Unit tests for the front end's HTTP helpers; each calls a free function on literal input and
 * checks the exact result. Header text is read two ways: parseHeaderBlock fills a HeaderMap keyed
 * by lower-cased names, while joinedFieldValues and fieldLineValues scan the raw block for one
 * name. Both ways apply the same rule to field names. The tests share no state.
 */
#include <gtest/gtest.h>

#include <regex>
#include <tuple>

#include "foundation/HeaderFields.h"
#include "frontend/HTTPUtil.h"

TEST(HTTPUtil, MimeAndExtensionTables) {
    EXPECT_EQ(lookupMIMEType(".html"), "text/html");
    // Lookup is case-sensitive: an upper-case extension gets the fallback type, as the empty
    // string does.
    EXPECT_EQ(lookupMIMEType(".HTML"), "application/octet-stream");
    EXPECT_EQ(lookupMIMEType(".m3u8"), "audio/mpegurl");
    EXPECT_EQ(lookupMIMEType(".ts"), "video/MP2T");
    EXPECT_EQ(lookupMIMEType(""), "application/octet-stream");
    EXPECT_EQ(extensionForContentType("audio/mpeg"), "mp3");
    EXPECT_EQ(extensionForContentType("video/MP2T"), "ts");
    // A type with no entry maps to the literal "unknown", not to an empty string.
    EXPECT_EQ(extensionForContentType("audio/aacp"), "unknown");
}

TEST(HTTPUtil, StripContentTypeParameters) {
    EXPECT_EQ(stripContentTypeParameters("audio/mpeg; charset=UTF-8"), "audio/mpeg");
    // The parameter is dropped whether it follows or comes before the type, and the space after
    // the semicolon is kept. Without a semicolon nothing is removed.
    EXPECT_EQ(stripContentTypeParameters("charset=UTF-8; audio/aac"), " audio/aac");
    EXPECT_EQ(stripContentTypeParameters("charset=UTF-8"), "charset=UTF-8");
    EXPECT_EQ(stripContentTypeParameters("audio/ogg"), "audio/ogg");
}

TEST(HTTPUtil, DateHasTwoDigitDay) {
    // 2024-03-05 07:08:09 UTC
    EXPECT_EQ(formatHTTPDate(1709622489), "Tue, 05 Mar 2024 07:08:09 GMT");
    // The current time is checked against a pattern, since its value varies; the day must still
    // have two digits.
    EXPECT_TRUE(
        std::regex_match(formatHTTPDate(), std::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                                      "\\d{2}:\\d{2}:\\d{2} GMT")));
}

// A Content-Length is any number of digits; one beyond 64 bits is too large to count, which
// is not a malformed one.
TEST(HTTPUtil, ContentLengthValues) {
    using enum ContentLengthKind;
    // Leading zeros never count toward the 64-bit limit: a 21-digit text holding 2^64-1 is valid,
    // while 2^64 is too large. Too-large and invalid texts both report length 0.
    const std::tuple<const char*, ContentLengthKind, uint64_t> cases[] = {
        {"0", Valid, 0},
        {"5", Valid, 5},
        {"0000000000000000005", Valid, 5},
        {"00000000000000000000000000000000000000", Valid, 0},
        {"1000000000000000000", Valid, 1000000000000000000ULL},
        {"9223372036854775807", Valid, 9223372036854775807ULL},
        {"18446744073709551615", Valid, 18446744073709551615ULL},
        {"018446744073709551615", Valid, 18446744073709551615ULL},
        {"18446744073709551616", TooLarge, 0},
        {"18446744073709551620", TooLarge, 0},
        {"99999999999999999999999999999999", TooLarge, 0},
        {"", Invalid, 0},
        {"-1", Invalid, 0},
        {"+5", Invalid, 0},
        {"5 ", Invalid, 0},
        {"5,5", Invalid, 0},
        {"0x10", Invalid, 0},
        {"99999999999999999999x", Invalid, 0},
    };
    for (const auto& [text, kind, length] : cases) {
        const ContentLength parsed = parseContentLengthValue(text);
        EXPECT_EQ(parsed.kind, kind) << text;
        EXPECT_EQ(parsed.length, length) << text;
    }
    // digits holds the value without its leading zeros, even when the value is too large for
    // length.
    EXPECT_EQ(parseContentLengthValue("0099999999999999999999").digits, "99999999999999999999");
}

TEST(HTTPUtil, ParseHeaderBlock) {
    HeaderMap h{{"kept", "1"}};
    // The request line and the line without a colon add nothing. Names are lower-cased, spaces
    // around name and value are trimmed, and a repeated name keeps its last value.
    parseHeaderBlock(
        "GET / HTTP/1.1\r\nHost: example.com:8000\r\n  X-Mixed-Case : value  \r\n"
        "Location: http://a/b?c=d\r\nDup: one\r\nDup: two\r\nno colon here\r\n\r\n",
        h);
    EXPECT_EQ(h["host"], "example.com:8000");
    EXPECT_EQ(h["x-mixed-case"], "value");
    EXPECT_EQ(h["location"], "http://a/b?c=d");
    EXPECT_EQ(h["dup"], "two");
    // The map is not cleared: four parsed names plus "kept" make 5.
    EXPECT_EQ(h["kept"], "1");
    EXPECT_EQ(h.size(), 5u);

    HeaderMap lf;
    parseHeaderBlock("Host: example.com:8000\n  X-Mixed-Case : value  \n\n", lf);
    EXPECT_EQ(lf["host"], "example.com:8000");
    EXPECT_EQ(lf["x-mixed-case"], "value");
    EXPECT_EQ(lf.size(), 2u);
}

// A field name is a token: a line whose name holds anything else (white space inside it, a
// separator, a byte above ASCII) or is empty is no field, for every reader of the block.
TEST(HTTPUtil, LinesWhoseNameIsNoTokenAreNoFields) {
    const std::string_view block =
        "X-A: 1\r\nX B: 2\r\nX\"C: 3\r\nX(D): 4\r\nX@E: 5\r\nX/F: 6\r\nX[G]: 7\r\n"
        "Bj\xc3\xb6rk: 8\r\nX-\x80: 9\r\n: 10\r\nX-A: 11\r\nX\tA: 12\r\n"
        "!#$%&'*+-.^_`|~09azAZ: 13\r\n\r\n";
    HeaderMap fields;
    parseHeaderBlock(block, fields);
    // Of the thirteen lines, only the two X-A lines and the all-token name are fields. The map
    // keeps the later X-A value.
    const HeaderMap expected{{"x-a", "11"}, {"!#$%&'*+-.^_`|~09azaz", "13"}};
    EXPECT_EQ(fields, expected);
    // The raw-block readers keep every matching line in order.
    EXPECT_EQ(joinedFieldValues(block, "x-a"), "1, 11");
    EXPECT_EQ(fieldLineValues(block, "x-a"), (std::vector<std::string_view>{"1", "11"}));
    EXPECT_EQ(joinedFieldValues(block, "x b"), "");
}

TEST(HTTPUtil, RepeatedListFieldsJoinInOrder) {
    const std::string_view block =
        "GET / HTTP/1.1\r\nX-Forwarded-For: 10.9.9.9\r\nHost: a\r\n"
        "x-forwarded-FOR :  198.51.100.4, 10.2.2.2 \r\nX-Forwarded-For:\r\n\r\n";
    // Matching ignores case and spaces before the colon. An empty last value still adds a
    // separator, hence the trailing ", ".
    EXPECT_EQ(joinedFieldValues(block, "x-forwarded-for"), "10.9.9.9, 198.51.100.4, 10.2.2.2, ");
    EXPECT_EQ(joinedFieldValues(block, "host"), "a");
    EXPECT_EQ(joinedFieldValues(block, "referer"), "");
}

// A field sent with an empty value is present: only a missing one takes the fallback (the
// access log writes "-" for a missing referer, nothing for an empty one).
TEST(HTTPUtil, HeaderOrFallsBackOnlyForMissingFields) {
    HeaderMap h;
    parseHeaderBlock("Referer:\r\nUser-Agent: player/1.0\r\n", h);
    const std::string dash = "-";
    EXPECT_EQ(headerOr(h, "referer", dash), "");
    EXPECT_EQ(headerOr(h, "user-agent", dash), "player/1.0");
    // A missing field yields a reference to the fallback object itself.
    EXPECT_EQ(&headerOr(h, "host", dash), &dash);
    EXPECT_EQ(headerOrEmpty(h, "host"), "");
    EXPECT_EQ(headerOrEmpty(h, "user-agent"), "player/1.0");
}
