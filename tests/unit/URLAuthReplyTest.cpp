// How a URL-authentication reply is judged, and which of its fields reach the request.
#include <gtest/gtest.h>

#include "foundation/HeaderFields.h"
#include "frontend/URLAuthReply.h"

TEST(URLAuthReplyTest, ExpectedLineAdmitsFromHeadInAnyCaseButFromBodyOnlyAsWritten) {
    // An empty configured line selects the default one.
    const std::string line = expectedAuthLine("");
    ASSERT_EQ(line, "icecast-auth-user: 1");
    // The header match ignores case and the status code, even 500; the body match must be exact,
    // and a value of 0 does not admit.
    struct Case {
        const char* head;
        const char* body;
        bool admits;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nicecast-auth-user: 1", "", true},
        {"HTTP/1.0 200 OK\r\nIcecast-Auth-User: 1", "", true},
        {"HTTP/1.0 500 Internal Server Error\r\nicecast-auth-user: 1", "", true},
        {"HTTP/1.0 200 OK", "ok\nicecast-auth-user: 1\n", true},
        {"HTTP/1.0 200 OK", "ICECAST-AUTH-USER: 1", false},
        {"HTTP/1.0 200 OK\r\nicecast-auth-user: 0", "", false},
        {"HTTP/1.0 200 OK", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(urlAuthReplyAdmits(line, c.head, c.body), c.admits) << c.head << " / " << c.body;
    }
    // A configured line replaces the default one, compared in lower case.
    const std::string custom = expectedAuthLine("X-Let-In: Yes");
    EXPECT_EQ(custom, "x-let-in: yes");
    EXPECT_TRUE(urlAuthReplyAdmits(custom, "HTTP/1.0 200 OK\r\nX-LET-IN: YES", ""));
    EXPECT_FALSE(urlAuthReplyAdmits(custom, "HTTP/1.0 200 OK\r\nicecast-auth-user: 1", ""));
}

// Preroll, the time limit and the reason are copied and Set-Cookie is not. The reply's preroll
// overwrites the client's, user-agent is kept, and parsed names come out in lower case.
TEST(URLAuthReplyTest, OnlyInstructionFieldsAreCopiedAndTheyReplaceTheRequestsOwn) {
    HeaderMap reply;
    parseHeaderBlock(
        "HTTP/1.0 200 OK\r\nPreroll: http://ads.example/a.mp3\r\nicecast-auth-timelimit: 60\r\n"
        "Set-Cookie: x=1\r\nicecast-resp-reason: Not today",
        reply);
    HeaderMap request{{"preroll", "http://client.example/"}, {"user-agent", "ua"}};
    copyInstructionHeaders(reply, request);
    EXPECT_EQ(request, (HeaderMap{{"preroll", "http://ads.example/a.mp3"},
                                  {"icecast-auth-timelimit", "60"},
                                  {"icecast-resp-reason", "Not today"},
                                  {"user-agent", "ua"}}));
}

// Only plain decimal digits from 100 to 599 count: no sign, no spaces, no letters, and a number
// too large to hold yields nothing.
TEST(URLAuthReplyTest, CustomRefusalStatusIsAStatusCodeOrNothing) {
    struct Case {
        const char* text;
        std::optional<int> status;
    } cases[] = {
        {"403", 403},
        {"100", 100},
        {"599", 599},
        {"99", std::nullopt},
        {"600", std::nullopt},
        {"-403", std::nullopt},
        {"+403", std::nullopt},
        {"4o3", std::nullopt},
        {"403 ", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(customRefusalStatus(c.text), c.status) << c.text;
    }
}

// http and https in any case, relative references and scheme-relative references are allowed.
// Other schemes, a missing host, leading whitespace, embedded tabs, CR or LF, spaces, a backslash
// after the slash and empty text are refused.
TEST(URLAuthReplyTest, OnlyWebAddressesAndRelativeReferencesRedirect) {
    struct Case {
        const char* target;
        bool allowed;
    } cases[] = {
        {"http://subscribe.example.test/plans", true},
        {"HTTPS://subscribe.example.test/plans?from=radio#top", true},
        {"https://[2001:db8::1]:8443/", true},
        {"/subscribe?plan=gold", true},
        {"subscribe.html", true},
        {"//subscribe.example.test/plans", true},  // same scheme as the page: http or https
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {"data:text/html,<script>alert(1)</script>", false},
        {"vbscript:msgbox", false},
        {"file:///etc/passwd", false},
        {"ftp://example.test/", false},
        {"http:/no-host", false},
        {"http://", false},
        {" javascript:alert(1)", false},
        {"java\tscript:alert(1)", false},
        {"/\\evil.example", false},
        {"http://a.example/\r\nSet-Cookie: x=1", false},
        {"http://a.example/ b", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isAllowedAuthRedirect(c.target), c.allowed) << c.target;
    }
}
