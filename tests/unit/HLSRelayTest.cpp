/*
 * Table-driven tests of the relay helpers: building an origin's playlist and segment URLs from a
 * relay URL, splitting an incoming segment path into a mount and a file name, and rewriting an
 * origin playlist so that its URLs name this server. Each test walks a Case array under
 * SCOPED_TRACE, so a failure names the row that broke. The rows cover missing ports, queries,
 * credentials, trailing slashes, IPv6 hosts and unparsable input.
 */
#include <gtest/gtest.h>

#include <string>

#include "hls/HLSRelay.h"

namespace {

// An empty expected string means the helper returns "" for a relay URL that does not parse; lsid
// 42 always comes first in the playlist query.
TEST(HLSRelayURLs, PlaylistAndSegmentURLsAreBuiltFromTheRelayURLsParts) {
    struct Case {
        const char* relayUrl;
        const char* playlist;
        const char* segment;
    };
    const Case cases[] = {
        {"http://origin:8000/live", "http://origin:8000/live/hls.m3u8?lsid=42",
         "http://origin:8000/hls/live/segment_7_3.aac"},
        // Without a port, a segment URL names the scheme's default one.
        {"http://origin/live", "http://origin/live/hls.m3u8?lsid=42",
         "http://origin:80/hls/live/segment_7_3.aac"},
        {"https://origin/live", "https://origin/live/hls.m3u8?lsid=42",
         "https://origin:443/hls/live/segment_7_3.aac"},
        // A query stays with the playlist, after the lsid, instead of swallowing the path
        // that text concatenation would have appended to it; segments never carry it.
        {"http://origin:8000/live?token=abc", "http://origin:8000/live/hls.m3u8?lsid=42&token=abc",
         "http://origin:8000/hls/live/segment_7_3.aac"},
        // Credentials reach the origin's playlist only.
        {"http://u:p@origin:8000/a/b", "http://u:p@origin:8000/a/b/hls.m3u8?lsid=42",
         "http://origin:8000/hls/a/b/segment_7_3.aac"},
        {"http://origin:8000/live/", "http://origin:8000/live/hls.m3u8?lsid=42",
         "http://origin:8000/hls/live//segment_7_3.aac"},
        {"http://[::1]:8000/live", "http://[::1]:8000/live/hls.m3u8?lsid=42",
         "http://[::1]:8000/hls/live/segment_7_3.aac"},
        {"not a url", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relayUrl);
        // The playlist URL is the relay URL with /hls.m3u8 appended to its path and lsid put ahead
        // of any query, so "?token=abc" becomes "?lsid=42&token=abc".
        EXPECT_EQ(relayPlaylistURL(c.relayUrl, 42), c.playlist);
        // The segment URL is scheme, host and an explicit port, then "/hls" plus the relay path
        // plus "/" plus the name; a trailing slash in the relay path gives the doubled slash the
        // table shows.
        EXPECT_EQ(relaySegmentURL(c.relayUrl, "segment_7_3.aac"), c.segment);
    }
}

// Valid paths start with /hls, and the mount is everything between that prefix and the last slash;
// an empty mount, a single segment or a ".." segment yields no value.
TEST(HLSRelayURLs, SegmentPathIsSplitAtItsLastSlash) {
    struct Case {
        const char* path;
        bool valid;
        const char* mount;
        const char* name;
    };
    const Case cases[] = {
        {"/hls/relay/segment_1_2.aac", true, "/relay", "segment_1_2.aac"},
        {"/hls/a/b/segment_1_2.aac", true, "/a/b", "segment_1_2.aac"},
        {"/hls/relay/../x", false, "", ""},  // ".." is no mount name segment
        {"/hls/relay/", true, "/relay", ""},
        {"/hls/onlyone", false, "", ""},
        {"/hls/", false, "", ""},
        {"/other/relay/segment_1_2.aac", false, "", ""},
        {"/hls//segment_1_2.aac", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto parts = parseRelaySegmentPath(c.path);
        // A wrong validity ends the test here, so parts is read only when its presence matches the
        // row.
        ASSERT_EQ(parts.has_value(), c.valid);
        if (parts) {
            EXPECT_EQ(parts->mount, c.mount);
            EXPECT_EQ(parts->name, c.name);
        }
    }
}

TEST(HLSRelayPlaylist, RewrittenLinesNameOnlyThisServerAndTheRelayingMount) {
    struct Case {
        const char* name;
        RelayPlaylistAddress address;
        std::string origin;
        std::string expected;
    };
    // The fields are mount, host, port and a flag; the second case shows that a true flag makes
    // every rewritten URL https.
    const RelayPlaylistAddress plain{"/myrelay", "edge.example", 8000, false};
    // Lines starting with # pass through unchanged, and so does a relative line; an absolute URL
    // that fails to parse becomes an empty line.
    const Case cases[] = {
        {"segment lines point at the mount's directory here; tags stay", plain,
         "#EXTM3U\n#EXTINF:2.0,\nhttp://O:8000/hls/live/segment_S_7.aac\n",
         "#EXTM3U\n#EXTINF:2.0,\nhttp://edge.example:8000/hls/myrelay/segment_S_7.aac\n"},
        {"the origin's host, port and query are dropped; scheme follows the player's connection",
         {"/myrelay", "edge.example", 8443, true},
         "HTTPS://user@10.0.0.1:9/hls/live/segment_1_2.aac?lsid=5#x",
         "https://edge.example:8443/hls/myrelay/segment_1_2.aac"},
        {"a deeper origin directory is replaced whole", plain, "http://O/hls/a/b/c/segment_1_2.aac",
         "http://edge.example:8000/hls/myrelay/segment_1_2.aac"},
        {"a mount whose name is a prefix of /hls is no text replacement",
         {"/h", "edge.example", 8000, false},
         "http://O/hls/live/segment_1_2.aac",
         "http://edge.example:8000/hls/h/segment_1_2.aac"},
        {"a playlist URL loses its /hls.m3u8", plain, "http://O:8000/live/hls.m3u8?lsid=1",
         "http://edge.example:8000/live"},
        {"a path outside /hls keeps its path but names this server", plain,
         "http://evil.example/admin/x", "http://edge.example:8000/admin/x"},
        {"CR LF gives an empty line after each line", plain,
         "#EXTM3U\r\nhttp://O/hls/live/segment_1_2.aac\r\n",
         "#EXTM3U\n\nhttp://edge.example:8000/hls/myrelay/segment_1_2.aac\n\n"},
        {"a line that does not parse does not survive", plain,
         "#EXTM3U\nhttp://bad host/hls/live/s.aac\nrelative.aac", "#EXTM3U\n\nrelative.aac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.origin;
        // The playlist is rewritten in place, so the whole resulting text is compared, line breaks
        // included.
        rewriteRelayPlaylist(text, c.address);
        EXPECT_EQ(text, c.expected);
    }
}

}  // namespace
