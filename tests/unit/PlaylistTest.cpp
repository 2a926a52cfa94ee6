/*
 * Checks the playlist helpers against exact expected strings: building a stream's base URL from a
 * TLS flag, port and host, choosing the public listen socket, escaping XML text, and the PLS and
 * XSPF documents made from stream info.
 */
#include <gtest/gtest.h>

#include "foundation/MarkupText.h"
#include "frontend/Playlists.h"

// Port 0 leaves the host as given, with any port already in it. A port is added unless it is the
// scheme's default (80 for http, 443 for https), so https on 80 keeps ":80". An empty host still
// yields scheme, port and path.
TEST(Playlist, BaseURLTable) {
    struct Case {
        bool tls;
        uint16_t port;
        const char* host;
        const char* url;
    } cases[] = {
        {false, 0, "radio.example:8000", "http://radio.example:8000/live"},
        {true, 0, "radio.example:9443", "https://radio.example:9443/live"},
        {false, 8000, "radio.example", "http://radio.example:8000/live"},
        {false, 80, "radio.example", "http://radio.example/live"},
        {true, 443, "radio.example", "https://radio.example/live"},
        {true, 80, "radio.example", "https://radio.example:80/live"},
        {false, 443, "radio.example", "http://radio.example:443/live"},
        {false, 40000, "", "http://:40000/live"},
        {false, 80, "", "http:///live"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(buildBaseURL(c.tls, c.port, c.host, "/live"), c.url);
    }
}

// A plain socket wins over any TLS one even when it comes later in the list. Among sockets of the
// same kind the first wins, so 9443 beats 8443. An empty list gives plain with port 0.
TEST(Playlist, PublicListenSocketIsTheFirstPlainOneElseTheFirstTLSOne) {
    const ListenSocketConfig tls8443("0.0.0.0", 8443, true);
    const ListenSocketConfig tls9443("0.0.0.0", 9443, true);
    const ListenSocketConfig plain8000("0.0.0.0", 8000, false);
    const ListenSocketConfig plain80("::", 80, false);
    struct Case {
        std::vector<ListenSocketConfig> sockets;
        bool tls;
        uint16_t port;
    } cases[] = {
        {{}, false, 0},
        {{tls8443, plain8000, plain80}, false, 8000},
        {{plain80, plain8000}, false, 80},
        {{tls9443, tls8443}, true, 9443},
    };
    for (const Case& c : cases) {
        PublicListenSocket socket = publicListenSocket(c.sockets);
        EXPECT_EQ(socket.tls, c.tls) << c.sockets.size();
        EXPECT_EQ(socket.port, c.port) << c.sockets.size();
    }
}

TEST(Playlist, XmlEscaping) {
    EXPECT_EQ(escapeXmlText("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
    // Of three spaces only the first becomes a character reference; the other two stay as they
    // are.
    EXPECT_EQ(escapeXmlText("   "), "&#32;  ");
    EXPECT_EQ(escapeXmlText(""), "");
}

TEST(Playlist, Documents) {
    PlaylistStreamInfo info{"Rock & Roll", "desc", "genre", "audio/mpeg", 3};
    // The PLS title keeps its raw "&" and every line ends in CRLF.
    EXPECT_EQ(buildPLSPlaylist("http://h/live", info),
              "[playlist]\r\nFile1=http://h/live\r\nTitle1=Rock & Roll\r\nNumberOfEntries=1\r\n");
    // The XSPF document escapes the title inside the annotation. It reports peak listeners as 0
    // and the current listeners as the 3 given in info.
    EXPECT_EQ(buildXSPFPlaylist("http://h/live", info),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<playlist xmlns=\"http://xspf.org/ns/0/\" version=\"1\">\r\n"
              "  <title/>\r\n"
              "  <creator/>\r\n"
              "  <trackList>\r\n"
              "    <track>\r\n"
              "      <location>http://h/live</location>\r\n"
              "      <title/>\r\n"
              "      <annotation>Stream Title: Rock &amp; Roll\r\n"
              "Stream Description: desc\r\n"
              "Content Type: audio/mpeg\r\n"
              "Current Listeners: 3\r\n"
              "Peak Listeners: 0\r\n"
              "Stream Genre: genre\r\n"
              "      </annotation>\r\n"
              "    </track>\r\n"
              "  </trackList>\r\n"
              "</playlist>\r\n");
}
