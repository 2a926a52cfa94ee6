/*
 * Unit tests for the helpers that forward a metadata update to an origin server: percent-encoding
 * the mount for a URL, taking the origin from a Location header, building the origin's
 * /admin/metadata URL, dropping hop-by-hop request fields, and reading and rebuilding the relayed
 * response. Each test feeds literal inputs and compares them with exact expected strings, flags or
 * maps.
 */
#include <gtest/gtest.h>

#include <string>

#include "admin/MetadataForwarding.h"

// Unreserved characters and slashes pass through. Reserved ones such as ?, = and #, the % sign
// itself and each byte of a UTF-8 sequence become uppercase %XX, so "/50%&more" becomes
// "/50%25%26more".
TEST(MetadataForwarding, MountIsEncodedSoItCannotChangePathOrQuery) {
    EXPECT_EQ(encodeMountForURL("/live"), "/live");
    EXPECT_EQ(encodeMountForURL("/a/b-c.d_e~f"), "/a/b-c.d_e~f");
    EXPECT_EQ(encodeMountForURL("/x?admin=1#frag"), "/x%3Fadmin%3D1%23frag");
    EXPECT_EQ(encodeMountForURL("/50%&more"), "/50%25%26more");
    EXPECT_EQ(encodeMountForURL("/caf\xc3\xa9"), "/caf%C3%A9");
}

TEST(MetadataForwarding, OriginFromFirstLocationLine) {
    struct Case {
        std::string block;
        bool found;
        std::string origin;
    };
    // Only a line that starts with exactly "Location: " counts, and the match is case-sensitive.
    // The first such line wins, and its value runs to the CRLF or to the end of the block, so it
    // can be empty.
    const Case cases[] = {
        {"HTTP/1.1 302 Found\r\nLocation: http://o:8000/live\r\nServer: x", true,
         "http://o:8000/live"},
        {"HTTP/1.1 404 Not Found\r\nLocation: http://o/", true, "http://o/"},
        {"HTTP/1.1 200 OK\r\nX: 1\r\nLocation: a\r\nLocation: b\r\n", true, "a"},
        {"HTTP/1.1 200 OK\r\nLocation: \r\n", true, ""},
        // Present, but not at the start of a line.
        {"HTTP/1.1 200 OK\r\nX-Location: http://o/\r\n", false, ""},
        {"HTTP/1.1 200 OK\r\nlocation: http://o/\r\n", false, ""},
    };
    for (const auto& c : cases) {
        std::string origin;
        EXPECT_EQ(findOriginLocation(c.block, origin), c.found) << c.block;
        if (c.found) {
            EXPECT_EQ(origin, c.origin) << c.block;
        }
    }
}

TEST(MetadataForwarding, OriginTargetKeepsSchemeHostAndPortOnly) {
    EXPECT_EQ(originMetadataURL("http://origin.example:8000/live?x=1"),
              "http://origin.example:8000/admin/metadata");
    // With no port in the origin the colon is still written, giving "host:" before the path. An
    // IPv6 literal keeps its brackets.
    EXPECT_EQ(originMetadataURL("https://origin.example/"),
              "https://origin.example:/admin/metadata");
    EXPECT_EQ(originMetadataURL("http://[::1]:9000/a"), "http://[::1]:9000/admin/metadata");
}

TEST(MetadataForwarding, HopByHopFieldsStayBehind) {
    HeaderMap client{
        {"authorization", "Basic dTpw"},
        {"user-agent", "curl"},
        {"host", "here:8000"},
        {"connection", "keep-alive, X-Private"},
        {"keep-alive", "timeout=5"},
        {"proxy-authorization", "Basic cHJveHk6cHc="},
        {"transfer-encoding", "chunked"},
        {"te", "trailers"},
        {"upgrade", "websocket"},
        {"x-private", "secret"},
        {"x-custom", "1"},
    };
    // Hop-by-hop fields and host are dropped, and so is any field named in the connection value
    // (x-private here). The rest pass unchanged.
    HeaderMap expected{
        {"authorization", "Basic dTpw"},
        {"user-agent", "curl"},
        {"x-custom", "1"},
    };
    EXPECT_EQ(headersForOrigin(client), expected);
}

TEST(MetadataForwarding, RelayedStatusLine) {
    struct Case {
        std::string block;
        bool read;
        bool valid;
        int status;
    };
    // A block is read only when its first line is an HTTP version, a code of digits, a space and a
    // reason, ended by CRLF. A line read this way whose code is empty or too large for an int
    // still counts as read but is not valid.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nServer: x", true, true, 200},
        {"HTTP/1.0 401 Unauthorized\r\n", true, true, 401},
        {"HTTP/1.1 500 Internal Server Error\r\nA: b", true, true, 500},
        {"HTTP/1.1  OK\r\n", true, false, 0},              // empty code
        {"HTTP/1.1 99999999999 Big\r\n", true, false, 0},  // out of range
        {"HTTP/1.1 200 OK", false, false, 0},              // no line break after it
        {"HTTP/1.1 200\r\n", false, false, 0},             // no reason part
        {"HTTP/1.1 2x0 OK\r\n", false, false, 0},          // not digits
        {"ICY 200 OK\r\n", false, false, 0},
    };
    for (const auto& c : cases) {
        bool valid = false;
        int status = 0;
        EXPECT_EQ(readRelayedStatus(c.block, valid, status), c.read) << c.block;
        if (c.read) {
            EXPECT_EQ(valid, c.valid) << c.block;
            if (c.valid) {
                EXPECT_EQ(status, c.status) << c.block;
            }
        }
    }
}

TEST(MetadataForwarding, RelayedTextIsHeadBlankLineBody) {
    EXPECT_EQ(relayedResponseText("HTTP/1.1 200 OK\r\nContent-Length: 4", "body"),
              "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(relayedResponseText("HTTP/1.1 204 No Content", ""),
              "HTTP/1.1 204 No Content\r\n\r\n");
    // The client hands over a de-chunked body: its chunked framing is not announced.
    EXPECT_EQ(relayedResponseText("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: 1", "ab"),
              "HTTP/1.1 200 OK\r\nX: 1\r\n\r\nab");
}
