/*
 * Checks how HTTPSessionFactory turns a raw request line into a request type, a path and a query
 * string, and what it keeps of the query and the header block. Each check builds a factory over a
 * TLS socket that is never connected, taking its server settings from a TestServer.
 * parseRequestLine sets the state that path(), queryString() and requestLine() then report, so it
 * must run before they are read. The server config decides some results: an alias rewrites the
 * path, and status-page emulation changes what "/" becomes.
 */
#include <gtest/gtest.h>

#include "FrontendTestSupport.h"
#include "frontend/HTTPSessionFactory.h"

namespace {
// One request line, with the type parseRequestLine must return and the path and query the factory
// must then report.
struct Case {
    const char* line;
    HTTPRequestType type;
    const char* path;
    const char* query;
};
}  // namespace

TEST(RequestClassification, Table) {
    auto config = std::make_shared<ServerConfig>();
    config->aliases["/radio"] = AliasConfig{"/radio", "/live"};
    TestServer ts(false, 1, frontendHandlers(), config);
    const Case cases[] = {
        {"GET /live?x=1 HTTP/1.1\r\n", HTTPRequestType::Plain, "/live", "x=1"},

        {"GET /a%20b%5F%7E%0Ac%0D HTTP/1.1\r\n", HTTPRequestType::Plain, "/a b_~c", ""},
        {"GET /a%2Fb%20%5f HTTP/1.1\r\n", HTTPRequestType::Plain, "/a%2Fb %5f", ""},
        {"GET / HTTP/1.1\r\n", HTTPRequestType::Plain, "/index.html", ""},
        // No request line: refused once its head is read, whatever its words name.
        {"GET /live\r\n", HTTPRequestType::Unhandled, "/index.html", ""},
        {"GET /status-json.xsl\r\n", HTTPRequestType::Unhandled, "/index.html", ""},
        {"SOURCE /s3\r\n", HTTPRequestType::Unhandled, "/index.html", ""},
        {"GET live?x=1 HTTP/1.1\r\n", HTTPRequestType::Unhandled, "/live", "x=1"},
        {"GET /a b HTTP/1.1\r\n", HTTPRequestType::Unhandled, "/index.html", ""},
        {"GET /radio HTTP/1.0\r\n", HTTPRequestType::Plain, "/live", ""},
        {"GET /live/metadata/extra HTTP/1.1\r\n", HTTPRequestType::MetadataEvents, "/live", ""},
        {"GET //live//metadata HTTP/1.1\r\n", HTTPRequestType::MetadataEvents, "/live", ""},
        {"GET /a/b/c HTTP/1.1\r\n", HTTPRequestType::Plain, "/a/b/c", ""},
        {"GET /live/metadata-history HTTP/1.1\r\n", HTTPRequestType::MetadataHistory, "/live", ""},
        {"HEAD /live/listen.pls HTTP/1.1\r\n", HTTPRequestType::PlaylistPLS, "/live", ""},
        {"GET /live/listen.m3u HTTP/1.1\r\n", HTTPRequestType::PlaylistM3U, "/live", ""},
        {"GET /live/listen.xspf HTTP/1.1\r\n", HTTPRequestType::PlaylistXSPF, "/live", ""},
        {"GET /live/listen.asx HTTP/1.1\r\n", HTTPRequestType::Plain, "/live/listen.asx", ""},
        {"GET /admin/health HTTP/1.1\r\n", HTTPRequestType::MountHealth, "/admin", ""},
        {"GET /admin/stats HTTP/1.1\r\n", HTTPRequestType::AdminStats, "/admin/stats", ""},
        {"GET /admin/listclients?mount=/x HTTP/1.1\r\n", HTTPRequestType::ListClients,
         "/admin/listclients", "mount=/x"},
        {"GET /admin/listmounts HTTP/1.1\r\n", HTTPRequestType::ListMounts, "/admin/listmounts",
         ""},
        {"GET /admin/metadata?mode=updinfo HTTP/1.1\r\n", HTTPRequestType::MetadataUpdate,
         "/admin/metadata", "mode=updinfo"},
        {"GET /status-json.xsl HTTP/1.1\r\n", HTTPRequestType::StatusJSON, "/status-json.xsl", ""},
        {"GET /status.xsl HTTP/1.1\r\n", HTTPRequestType::StatusPage, "/status.xsl", ""},
        {"SOURCE /live HTTP/1.0\r\n", HTTPRequestType::Source, "/live", ""},
        {"PUT /live HTTP/1.1\r\n", HTTPRequestType::Source, "/live", ""},
        {"POST /live/manage HTTP/1.1\r\n", HTTPRequestType::Manage, "/live", ""},
        {"POST /a/b/manage HTTP/1.1\r\n", HTTPRequestType::Manage, "/a/b", ""},
        {"POST /live/manage/ HTTP/1.1\r\n", HTTPRequestType::Unhandled, "/live/manage/", ""},
        {"POST /manage HTTP/1.1\r\n", HTTPRequestType::Unhandled, "/manage", ""},
        {"OPTIONS * HTTP/1.1\r\n", HTTPRequestType::Options, "/*", ""},
        {"get / HTTP/1.1\r\n", HTTPRequestType::Unhandled, "/index.html", ""},
        {"DELETE /x HTTP/1.1\r\n", HTTPRequestType::Unhandled, "/x", ""},
        {"GET  /spaced   HTTP/1.1\r\n", HTTPRequestType::Plain, "/spaced", ""},
        // A target in absolute form is its path and query.
        {"GET http://radio.example:8000/live?x=1 HTTP/1.1\r\n", HTTPRequestType::Plain, "/live",
         "x=1"},
        {"GET HTTP://radio.example/live/metadata HTTP/1.1\r\n", HTTPRequestType::MetadataEvents,
         "/live", ""},
        {"GET http://radio.example HTTP/1.1\r\n", HTTPRequestType::Plain, "/index.html", ""},
        {"GET http://radio.example?x=1 HTTP/1.1\r\n", HTTPRequestType::Plain, "/index.html", "x=1"},
        {"GET http://radio.example/radio HTTP/1.1\r\n", HTTPRequestType::Plain, "/live", ""},
        {"POST https://radio.example/a/b/manage HTTP/1.1\r\n", HTTPRequestType::Manage, "/a/b", ""},
        {"PUT http://radio.example/live HTTP/1.1\r\n", HTTPRequestType::Source, "/live", ""},
        {"GET /http://radio.example/live HTTP/1.1\r\n", HTTPRequestType::Plain,
         "/http://radio.example/live", ""},
    };
    // Each case gets its own factory, so the path and query it reports can only come from that
    // case's line.
    for (const Case& c : cases) {
        tls_socket_t sock(ts.io(), ts.server().getDefaultContext(), false);
        auto factory = std::make_shared<HTTPSessionFactory>(std::move(sock), &ts.server(), nullptr);
        // The type is the return value, while path() and queryString() read what this same call
        // stored, so they are checked after it.
        EXPECT_EQ(factory->parseRequestLine(c.line), c.type) << c.line;
        EXPECT_EQ(factory->path(), c.path) << c.line;
        EXPECT_EQ(factory->queryString(), c.query) << c.line;
    }
    // Status-page emulation serves "/" as the status page.
    auto emulating = std::make_shared<ServerConfig>();
    // This uses a separate server and config, so the table's "GET /" case, which expects Plain
    // with "/index.html", is not affected by emulation.
    emulating->emulateStatusPage = true;
    TestServer status(false, 1, frontendHandlers(), emulating);
    tls_socket_t sock(status.io(), status.server().getDefaultContext(), false);
    auto factory = std::make_shared<HTTPSessionFactory>(std::move(sock), &status.server(), nullptr);
    EXPECT_EQ(factory->parseRequestLine("GET / HTTP/1.1\r\n"), HTTPRequestType::StatusPage);
    // The stored request line no longer has its CR LF.
    EXPECT_EQ(factory->requestLine(), "GET / HTTP/1.1");
}

// Field names are lower-cased before they are decoded, a later duplicate replaces an earlier one,
// and "+" decodes to a space.
TEST(RequestClassification, QueryString) {
    TestServer ts;
    tls_socket_t sock(ts.io(), ts.server().getDefaultContext(), false);
    auto factory = std::make_shared<HTTPSessionFactory>(std::move(sock), &ts.server(), nullptr);
    // For this string, "a=1" is replaced by "A=2", giving a=2; "b" and the empty element have no
    // "=" and give nothing; "d=1=2" is left out; "c" becomes "x y!"; and "%41B" is lower-cased to
    // "%41b" and then decoded to "Ab". That makes three entries.
    factory->setQueryString("a=1&A=2&b&&c=x+y%21&d=1=2&%41B=%2Fv");
    // It reads the string set just above, so setQueryString has to be called first.
    factory->parseQueryString();
    EXPECT_EQ(factory->query().size(), 3u);
    EXPECT_EQ(factory->query()["a"], "2");
    EXPECT_EQ(factory->query()["c"], "x y!");
    EXPECT_EQ(factory->query()["Ab"], "/v");  // lower-cased before decoding
}

TEST(RequestClassification, ClientCopiesOfWebhookInstructionsAreDropped) {
    TestServer ts;
    tls_socket_t sock(ts.io(), ts.server().getDefaultContext(), false);
    auto factory = std::make_shared<HTTPSessionFactory>(std::move(sock), &ts.server(), nullptr);
    // This sets up the path and request line that dispatch works from.
    factory->parseRequestLine("GET /live HTTP/1.1\r\n");
    // The socket is not connected, so the request ends after the header block is parsed.
    factory->dispatch(
        "Host: h\r\nPreroll: http://ad\r\nPostroll: x\r\nIcecast-Auth-Redirect: http://evil\r\n"
        "icecast-auth-timelimit: 1\r\nIcecast-Resp-Status: 200\r\nicecast-resp-reason: ok\r\n"
        "Icecast-WWW-Authenticate: Basic\r\nTransfer-Encoding: chunked\r\n\r\n",
        HTTPRequestType::Plain);
    // Field names come back lower-cased. Preroll, Postroll and every Icecast-Auth and Icecast-Resp
    // field from the client are removed, and only host and transfer-encoding are kept.
    EXPECT_EQ(factory->headers(), (HeaderMap{{"host", "h"}, {"transfer-encoding", "chunked"}}));
    EXPECT_TRUE(factory->isClosed());
}
