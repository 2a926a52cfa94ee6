/*
 * Tests buildResponseHead by rendering whole response heads through a local helper that packs its
 * arguments into a ResponseHeadContext and a ResponseHead, then masks the date values so heads can
 * be compared byte for byte. The cases cover field order, the cache fields for zero, positive and
 * negative cache times, headers-only and HEAD replies, the expose list chosen by audio headers,
 * and that exactly one Connection field is written.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <tuple>

#include "FrontendTestSupport.h"
#include "frontend/HTTPResponder.h"

namespace {
// The defaults give a reply to any origin that closes its connection, answers no HEAD request and
// names no content type.
std::string head(int status, std::string_view reason, std::string_view body, int cache,
                 bool headersOnly, const std::vector<std::string>& extra,
                 const CustomHeaderPolicy& policy, std::string_view origin = "*",
                 bool keepAlive = false, bool headRequest = false,
                 std::string_view type = ContentTypeLine::None) {
    std::string out;
    ResponseHeadContext ctx{&policy, origin, keepAlive, headRequest};
    ResponseHead responseHead{.status = status,
                              .reason = reason,
                              .contentTypeLine = type,
                              .cacheSeconds = cache,
                              .headersOnly = headersOnly,
                              .extraHeaders = extra};
    buildResponseHead(out, responseHead, body, ctx);
    // maskDates puts "<date>" in place of the Date and Expires values, as the expected heads below
    // show, so the comparisons do not depend on the clock.
    return maskDates(out);
}
}  // namespace

TEST(HTTPResponder, NotFoundHeadByteForByte) {
    CustomHeaderPolicy policy;  // origin allowed, nothing to expose
    EXPECT_EQ(head(404, "Not Found", "", 0, false, {}, policy),
              "HTTP/1.1 404 Not Found\r\n"
              "Server: zorvikstreamingserver\r\n"
              "Content-Length: 0\r\n"
              "Cache-Control: max-age=0, no-cache, no-store\r\n"
              "Date: <date>\r\n"
              "Expires: <date>\r\n"
              "Pragma: no-cache\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Access-Control-Expose-Headers: \r\n"
              "Connection: close\r\n\r\n");
    // With the origin refused, the Allow-Origin field is left out of the head entirely.
    policy.originAllowed = false;
    std::string refused = head(404, "Not Found", "", 0, false, {}, policy);
    EXPECT_EQ(refused.find("Access-Control-Allow-Origin"), std::string::npos);
}

TEST(HTTPResponder, CacheLinesAndOrdering) {
    CustomHeaderPolicy policy{"X-Custom: 1\r\n", true, ""};
    EXPECT_EQ(head(200, "OK", "body", 6, false, {"Location: /x"}, policy, "https://a.example", true,
                   false, ContentTypeLine::HTML),
              "HTTP/1.1 200 OK\r\n"
              "Server: zorvikstreamingserver\r\n"
              "Content-Type: text/html; charset=UTF-8\r\n"
              "Content-Length: 4\r\n"
              "X-Custom: 1\r\n"
              "Location: /x\r\n"
              "Cache-Control: max-age=6\r\n"
              "Date: <date>\r\n"
              "Access-Control-Allow-Origin: https://a.example\r\n"
              "Access-Control-Expose-Headers: \r\n"
              "Connection: Keep-Alive\r\n\r\nbody");
    std::string negative = head(200, "OK", "", -1, false, {}, policy);
    EXPECT_EQ(negative.find("Cache-Control"), std::string::npos);
    EXPECT_NE(negative.find("Expires: <date>\r\nPragma: no-cache\r\n"), std::string::npos);
}

TEST(HTTPResponder, HeadersOnlyAndHeadRequests) {
    CustomHeaderPolicy policy;
    // A headers-only reply has no Content-Length, and its body ("ignored") is not appended, so the
    // head ends at the blank line.
    std::string headersOnly = head(200, "OK", "ignored", 0, true, {}, policy);
    EXPECT_EQ(headersOnly.find("Content-Length"), std::string::npos);
    EXPECT_EQ(headersOnly.substr(headersOnly.size() - 4), "\r\n\r\n");
    // HEAD: the length of the GET reply, no body.
    std::string headReply = head(200, "OK", "12345", 0, false, {}, policy, "*", false, true);
    EXPECT_NE(headReply.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(headReply.substr(headReply.size() - 4), "\r\n\r\n");
}

TEST(HTTPResponder, ExposeListForAudioReplies) {
    CustomHeaderPolicy policy{"", true, "X-Extra"};
    const std::string audioList =
        "Access-Control-Expose-Headers: Content-Type, icy-metaint, icy-br, ice-audio-info, "
        "icy-description, icy-genre, icy-name, icy-samplerate, icy-url, X-Extra\r\n";
    EXPECT_NE(head(200, "OK", "", -1, true, {"icy-br: 128"}, policy).find(audioList),
              std::string::npos);
    // Icy-Metadata alone does not select the audio list, so only the policy's X-Extra is exposed;
    // the icy-br header does select it.
    EXPECT_NE(head(200, "OK", "", -1, true, {"Icy-Metadata: 1"}, policy)
                  .find("Access-Control-Expose-Headers: X-Extra\r\n"),
              std::string::npos);
    CustomHeaderPolicy none;
    EXPECT_NE(
        head(200, "OK", "", -1, true, {"icy-br: 128"}, none).find("icy-samplerate, icy-url\r\n"),
        std::string::npos);
}

// A reply that names what becomes of its connection (a listener's head) carries that one
// Connection field; any other carries the head's own.
TEST(HTTPResponder, OneConnectionField) {
    CustomHeaderPolicy policy;
    // Each case holds the extra headers, keepAlive and the Connection line expected. An extra
    // Connection field, in any case and even with a space before its colon, takes the place of the
    // head's own; X-Connection does not.
    const std::tuple<std::vector<std::string>, bool, std::string> cases[] = {
        {{}, false, "Connection: close"},
        {{}, true, "Connection: Keep-Alive"},
        {{"icy-br: 128", "Connection: Close"}, false, "Connection: Close"},
        {{"connection : Close"}, false, "connection : Close"},
        {{"X-Connection: 1"}, false, "Connection: close"},
    };
    for (const auto& [extra, keepAlive, line] : cases) {
        const std::string reply = head(200, "OK", "", -1, true, extra, policy, "*", keepAlive);
        SCOPED_TRACE(reply);
        size_t fields = 0;
        for (size_t at = reply.find("\r\n"); at != std::string::npos;
             at = reply.find("\r\n", at + 2)) {
            // The field name runs from just after each CRLF up to the next colon and is
            // lowercased, so "connection " with its trailing space also counts as a Connection
            // field.
            std::string name = reply.substr(at + 2, reply.find(':', at + 2) - at - 2);
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            fields += name == "connection" || name == "connection " ? 1 : 0;
        }
        EXPECT_EQ(fields, 1u);
        EXPECT_NE(reply.find("\r\n" + line + "\r\n"), std::string::npos);
    }
}
