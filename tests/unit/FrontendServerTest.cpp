#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "FrontendTestSupport.h"
#include "LogCapture.h"
#include "TempDirectory.h"
#include "frontend/HTTPSessionFactory.h"

namespace {
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
const std::string k404Page = fileText(ZORVIK_SOURCE_DIR "/templates/404.html");
}  // namespace

TEST(FrontendServer, NotFoundHeadAndBodyByteForByte) {
    TestServer ts;
    RawClient c(ts.port());
    c.send("GET /nothing HTTP/1.0\r\n\r\n");
    std::string reply = maskDates(c.readAll());
    EXPECT_EQ(reply,
              "HTTP/1.1 404 Not Found\r\n"
              "Server: zorvikstreamingserver\r\n"
              "Content-Type: text/html; charset=UTF-8\r\n"
              "Content-Length: " +
                  std::to_string(k404Page.size()) +
                  "\r\n"
                  "Cache-Control: max-age=0, no-cache, no-store\r\n"
                  "Date: <date>\r\n"
                  "Expires: <date>\r\n"
                  "Pragma: no-cache\r\n"
                  "Access-Control-Allow-Origin: *\r\n"
                  "Access-Control-Expose-Headers: \r\n"
                  "Connection: close\r\n\r\n" +
                  k404Page);
    EXPECT_FALSE(k404Page.empty());
    EXPECT_TRUE(c.closedByPeer());
}

TEST(FrontendServer, HeadReplyHasNoBody) {
    TestServer ts;
    RawClient c(ts.port());
    c.send("HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = c.readAll();
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(k404Page.size()) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");
}

TEST(FrontendServer, KeepAliveResetsStateAndPipelinesInOrder) {
    TestServer ts;
    RawClient c(ts.port());
    // Two pipelined requests in one write: answered in order on the same connection.
    c.send(
        "GET /a/listen.m3u HTTP/1.1\r\nHost: one.example\r\nConnection: keep-alive\r\n\r\n"
        "GET /b/listen.m3u HTTP/1.0\r\nConnection: keep-alive\r\nOrigin: https://o.example\r\n"
        "\r\n");
    std::string replies = c.readReplies(2);
    size_t first = replies.find("http://one.example/a\r\n");
    size_t second = replies.find("/b\r\n");
    ASSERT_NE(first, std::string::npos) << replies;
    ASSERT_NE(second, std::string::npos) << replies;
    EXPECT_LT(first, second);
    // The Host of the first request does not leak into the second.
    EXPECT_EQ(replies.find("one.example/b"), std::string::npos);
    EXPECT_NE(replies.find("Access-Control-Allow-Origin: https://o.example\r\n"),
              std::string::npos);
    EXPECT_EQ(replies.find("Access-Control-Allow-Origin: https://o.example"),
              replies.rfind("Access-Control-Allow-Origin: https://o.example"));
    EXPECT_FALSE(c.closedByPeer());
    // A third request without keep-alive ends the connection after its reply.
    c.send("OPTIONS /x HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all = c.readAll();
    EXPECT_NE(all.find("HTTP/1.1 204 No Content\r\n"), std::string::npos);
    EXPECT_TRUE(c.closedByPeer());
}

TEST(FrontendServer, OptionsReply) {
    TestServer ts;
    RawClient c(ts.port());
    c.send("OPTIONS /live HTTP/1.1\r\nHost: x\r\nOrigin: https://player.example\r\n\r\n");
    EXPECT_EQ(maskDates(c.readAll()),
              "HTTP/1.1 204 No Content\r\n"
              "Server: zorvikstreamingserver\r\n"
              "Content-Length: 0\r\n"
              "Access-Control-Allow-Methods: PUT, GET, HEAD, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type, Icy-Metadata, Authorization, "
              "X-Requested-With\r\n"
              "Access-Control-Max-Age: 86400\r\n"
              "Cache-Control: max-age=0, no-cache, no-store\r\n"
              "Date: <date>\r\nExpires: <date>\r\nPragma: no-cache\r\n"
              "Access-Control-Allow-Origin: https://player.example\r\n"
              "Access-Control-Expose-Headers: \r\n"
              "Connection: close\r\n\r\n");
}

namespace {

// How the server answers a request: its status line, its Allow field (empty: none), what the
// playlist lists as the stream's URL (empty: not a playlist), and whether the connection stays
// open for another request.
struct RuleCase {
    std::string request;
    std::string statusLine;
    std::string allow{};
    std::string playlistURL{};
    bool keptOpen = false;
};

const std::string kKeep = "Connection: keep-alive\r\n";

}  // namespace

// Every request gets a status line: methods that no class takes (405 with what the path takes,
// 501 when HTTP does not know them), requests that are not HTTP/1.x (505) or whose host is
// missing, repeated or no host (400). A target in absolute form is served as its path with its
// authority as the host, and the Connection field is a list of tokens.
TEST(FrontendServer, RequestRulesAnswerEveryRequest) {
    TestServer ts;
    const std::string kAllowPlain = "GET, HEAD, OPTIONS";
    const std::string kSelf = "http://127.0.0.1:" + std::to_string(ts.port());
    const RuleCase cases[] = {
        // Methods.
        {"DELETE /live HTTP/1.1\r\nHost: x\r\n" + kKeep + "\r\n", "405 Method Not Allowed",
         kAllowPlain, "", true},
        {"POST /live/manage/ HTTP/1.1\r\nHost: x\r\n\r\n", "405 Method Not Allowed", kAllowPlain},
        {"TRACE / HTTP/1.0\r\n\r\n", "405 Method Not Allowed", kAllowPlain},
        {"BREW /pot HTTP/1.1\r\nHost: x\r\n" + kKeep + "\r\n", "501 Not Implemented", "", "", true},
        {"get / HTTP/1.1\r\nHost: x\r\n\r\n", "501 Not Implemented"},  // case-sensitive
        // Not a request line at all (a line still empty after those passed over, below).
        {"\r\n\r\n\r\n\r\n\r\n\r\n", "400 Bad Request"},
        {"\x16\x03\x01 garbage\n\n", "400 Bad Request"},
        {"GET / HTTPS/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.x\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.1 \r\nHost: x\r\n\r\n", "404 Not Found"},
        // A target with a space is no target: not served as its first word.
        {"GET /a/listen.m3u b HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /a/listen.m3u HTTP/1.1 b\r\nHost: x\r\n\r\n", "400 Bad Request"},
        // Empty lines before a request line (a stray line end after a body) are passed over,
        // up to four of them; a fifth is read as the request line.
        {"\r\nGET /a/listen.m3u HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK", "", "http://x/a"},
        {"\n\r\n\n\r\nGET /a/listen.m3u HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK", "", "http://x/a"},
        {"\r\n\r\n\r\n\r\n\r\nGET /a/listen.m3u HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n" + kKeep + "\r\nabc\r\n",
         "200 OK", "", "http://x/a", true},
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: x\r\n" + kKeep + "\r\n\n", "200 OK", "", "http://x/a",
         true},
        // Other major versions; a version is one digit, ".", one digit, and nothing else.
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", "505 HTTP Version Not Supported"},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "505 HTTP Version Not Supported"},
        {"GET / HTTP/3.0\r\nHost: x\r\n\r\n", "505 HTTP Version Not Supported"},
        {"GET / HTTP/0.9\r\n\r\n", "505 HTTP Version Not Supported"},
        {"GET / HTTP/3\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /a/listen.m3u HTTP/1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /a/listen.m3u HTTP/01.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /a/listen.m3u HTTP/1.10\r\nHost: x\r\n\r\n", "400 Bad Request"},
        // Transfer codings other than chunked: the body cannot be read.
        {"POST /a/manage HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n" + kKeep +
             "\r\n0\r\n\r\n",
         "501 Not Implemented"},
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n" + kKeep +
             "\r\n",
         "501 Not Implemented"},
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
         "400 Bad Request"},
        // Host.
        {"GET /a/listen.m3u HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: one\r\nHost: two\r\n\r\n", "400 Bad Request"},
        {"GET /a/listen.m3u HTTP/1.0\r\nHost: one\r\nHost: one\r\n\r\n", "400 Bad Request"},
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request"},
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: a:80x\r\n\r\n", "400 Bad Request"},
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: u@a\r\n\r\n", "400 Bad Request"},
        // Without a host (none, or an empty one) the playlist names the address the client
        // reached (no host name is configured here), never an empty host.
        {"GET /a/listen.m3u HTTP/1.0\r\n\r\n", "200 OK", "", kSelf + "/a"},
        {"GET /a/listen.m3u HTTP/1.0\r\nHost:\r\n\r\n", "200 OK", "", kSelf + "/a"},
        // No version: no request line, never served as another path.
        {"GET /a/listen.m3u\r\n\r\n", "400 Bad Request"},
        {"GET a/listen.m3u HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: [::1]:8000\r\n\r\n", "200 OK", "",
         "http://[::1]:8000/a"},
        {"GET /a/listen.m3u HTTP/1.2\r\nHost: \r\n\r\n", "200 OK", "", kSelf + "/a"},
        // Absolute form: the authority is the host, whatever the Host field says.
        {"GET http://radio.example:8443/a/listen.m3u?x=1 HTTP/1.1\r\nHost: other\r\n\r\n", "200 OK",
         "", "http://radio.example:8443/a"},
        {"GET HTTPS://radio.example/a/listen.m3u HTTP/1.0\r\n\r\n", "200 OK", "",
         "http://radio.example/a"},
        {"GET http://radio.example HTTP/1.1\r\nHost: radio.example\r\n\r\n", "404 Not Found"},
        {"GET http:///a/listen.m3u HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET http://u@radio.example/a/listen.m3u HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET http://radio.example/a/listen.m3u HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"GET http://radio.example/a/listen.m3u HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request"},
        // Connection: tokens in any case and order, over one or more fields; "close" wins.
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: x\r\nConnection: TE, keep-alive\r\n\r\n", "200 OK",
         "", "http://x/a", true},
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: x\r\nConnection: TE\r\nConnection: KEEP-ALIVE\r\n"
         "\r\n",
         "200 OK", "", "http://x/a", true},
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n", "200 OK",
         "", "http://x/a"},
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + kKeep + "\r\n",
         "200 OK", "", "http://x/a"},
        {"GET /a/listen.m3u HTTP/1.1\r\nHost: x\r\nConnection: keep-alives\r\n\r\n", "200 OK", "",
         "http://x/a"},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.request);
        RawClient client(ts.port());
        client.send(c.request);
        const std::string reply =
            c.keptOpen ? client.readReplies(1) : client.readAll(std::chrono::seconds(30));
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.statusLine + "\r\n")) << reply;
        const size_t allow = reply.find("\r\nAllow: ");
        if (c.allow.empty()) {
            EXPECT_EQ(allow, std::string::npos);
        } else {
            EXPECT_NE(reply.find("\r\nAllow: " + c.allow + "\r\n"), std::string::npos);
        }
        if (!c.playlistURL.empty()) {
            EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.playlistURL + "\r\n")) << reply;
        }
        EXPECT_NE(
            reply.find(c.keptOpen ? "\r\nConnection: Keep-Alive\r\n" : "\r\nConnection: close\r\n"),
            std::string::npos);
        if (c.keptOpen) {
            // Another request on the same connection is answered.
            client.send("OPTIONS / HTTP/1.0\r\n\r\n");
            EXPECT_NE(client.readAll().find("HTTP/1.1 204 No Content\r\n"), std::string::npos);
        }
        EXPECT_TRUE(client.closedByPeer());
    }
}

namespace {

// Request handlers that fail at each point of a request: in the handler, in a continuation
// that comes after it returned (a password check's answer, a body read after the head), and
// after the reply's head has gone out.
std::shared_ptr<RequestHandlerTable> failingHandlers() {
    auto table = std::make_shared<RequestHandlerTable>();
    table->add(PlainRoute::StaticFile, [](const std::shared_ptr<RequestContext>& request) {
        request->detectKeepAlive();
        if (request->path() == "/in-handler") {
            throw std::runtime_error("broken handler");
        }
        if (request->path() == "/in-check") {
            request->checkPassword("pw", "pw",
                                   {[] { throw std::runtime_error("broken continuation"); },
                                    [request] { request->sendUnauthorized(); }});
            return true;
        }
        request->sendHeadersOnly({.status = 200, .reason = "OK", .headersOnly = true}, [] {});
        throw std::runtime_error("broken body");
    });
    table->add(HTTPRequestType::Manage, [](const std::shared_ptr<RequestContext>& request) {
        request->detectKeepAlive();
        request->readRequestBody(64, [request](const boost::system::error_code&, std::string) {
            request->runGuarded([] { throw std::runtime_error("broken form"); });
        });
        return true;
    });
    return table;
}

}  // namespace

// A handler that fails is answered 500 while no reply head has gone out, and the connection
// closes after it whatever the request asked; once a head has gone out, the connection closes
// without a second status line. The error log names the request either way.
TEST(FrontendServer, AFailingHandlerIsAnswered500UntilItsReplyHasBegun) {
    LogCapture log;
    TestServer ts(false, 1, failingHandlers());
    const std::string kKeepAlive = "Host: x\r\nConnection: keep-alive\r\n";
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"GET /in-handler HTTP/1.1\r\n" + kKeepAlive + "\r\n"}, true},
        {{"GET /in-check HTTP/1.1\r\n" + kKeepAlive + "\r\n"}, true},
        // The form's end comes in a write of its own.
        {{"POST /a/manage HTTP/1.1\r\n" + kKeepAlive + "Content-Length: 4\r\n\r\nab", "cd"}, true},
        {{"GET /after-head HTTP/1.1\r\n" + kKeepAlive + "\r\n"}, false},
    };
    for (const auto& [writes, answered] : cases) {
        SCOPED_TRACE(writes.front());
        const std::size_t failures = log.lines().size();
        RawClient client(ts.port());
        for (const std::string& bytes : writes) {
            client.sendIfOpen(bytes);
        }
        const std::string reply = client.readAll();
        EXPECT_TRUE(client.closedByPeer());
        if (answered) {
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
            EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
        } else {
            EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
            EXPECT_EQ(reply.find("HTTP/1.1 ", 1), std::string::npos) << reply;
        }
        // Logged before the reply or the close, so it is there once they have come.
        const std::string line = writes.front().substr(0, writes.front().find('\r'));
        const auto lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin() + static_cast<long>(failures), lines.end(),
                                [&](const std::string& l) {
                                    return l.starts_with("[error] Request handler failed for \"" +
                                                         line + "\": broken");
                                }))
            << line;
    }
}

// A virtual host's headers go with the replies to requests that name it, whatever the port and
// letter case; a refused claim to it (a second Host) gets none of them.
TEST(FrontendServer, VirtualHostHeadersFollowTheHostOfTheRequest) {
    auto config = std::make_shared<ServerConfig>();
    auto headers = std::make_shared<CustomHeadersConfig>();
    headers->addHeader("X-Radio", "1");
    VHostConfig radio;
    radio.hostname = "radio.example";
    radio.setCustomHeaders(headers);
    config->vhost(radio);
    TestServer ts(false, 1, frontendHandlers(), config);
    const std::pair<std::string, bool> cases[] = {
        {"Host: radio.example", true},
        {"Host: Radio.Example:8443", true},
        {"Host: other.example\r\nHost: radio.example", false},
        {"Host: radio.example\r\nHost: radio.example", false},
        {"Host: other.example", false},
    };
    for (const auto& [fields, applies] : cases) {
        RawClient client(ts.port());
        client.send("GET /a/listen.m3u HTTP/1.1\r\n" + fields + "\r\n\r\n");
        const std::string reply = client.readAll();
        EXPECT_EQ(reply.find("\r\nX-Radio: 1\r\n") != std::string::npos, applies) << fields << "\n"
                                                                                  << reply;
    }
    // Through an absolute target, the authority names the host.
    RawClient client(ts.port());
    client.send("GET http://RADIO.example/a/listen.m3u HTTP/1.1\r\nHost: other.example\r\n\r\n");
    EXPECT_NE(client.readAll().find("\r\nX-Radio: 1\r\n"), std::string::npos);
}

// A head that does not fit in the request buffer is answered with what was too long, and the
// connection closes: the rest of the head is never read.
TEST(FrontendServer, OversizedHeadsAreAnsweredThenClosed) {
    TestServer ts;
    const std::pair<std::string, std::string> cases[] = {
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"GET /" + std::string(5000, 'x') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 414 URI Too Long\r\n"},
        // A head that does not end is dropped up to its end before the reply: this one ends
        // at a bare line feed.
        {"GET /" + std::string(9000, 'x') + " HTTP/1.1\nHost: x\n\n",
         "HTTP/1.1 414 URI Too Long\r\n"},
    };
    for (const auto& [request, statusLine] : cases) {
        SCOPED_TRACE(statusLine);
        RawClient c(ts.port());
        c.send(request);
        const std::string reply = c.readAll(std::chrono::seconds(10));
        EXPECT_TRUE(reply.starts_with(statusLine)) << reply.substr(0, 200);
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos);
        EXPECT_TRUE(reply.ends_with("\r\n\r\n"));  // the head alone
        EXPECT_TRUE(c.closedByPeer());
    }
}

TEST(FrontendServer, SlowClientClosedAtRequestDeadline) {
    TestServer ts;  // request deadline shortened to 3 s for the tests
    RawClient c(ts.port());
    auto start = std::chrono::steady_clock::now();
    c.send("GET / HTTP/1.1\r\nHost: x\r\n");
    // Trickle a header byte every 200 ms without pause: the deadline covers the whole head,
    // not each byte, so the server closes while bytes keep coming. A deadline restarted by
    // each byte would never fire; the loop gives up after far more than the 3 s so that
    // a busy machine cannot make a correct server fail.
    const auto giveUp = start + std::chrono::seconds(20);
    while (!c.closedByPeer() && std::chrono::steady_clock::now() < giveUp) {
        if (c.sendIfOpen("X")) {
            c.readAll(std::chrono::milliseconds(200));
        }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(c.received(), "");
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST(FrontendServer, RequestWithoutHeaderFieldsIsAnswered) {
    TestServer ts;
    RawClient c(ts.port());
    c.send("GET /x/listen.m3u HTTP/1.0\n\n");
    std::string reply = c.readAll();
    EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
}

// A stopping server ends its connections as in service: one waiting for a request or in the
// middle of a head closes cleanly at once (no reset: the peer reads the end of the
// connection), and the acceptor takes no more.
TEST(FrontendServer, EndConnectionsClosesIdleConnectionsAndTheAcceptor) {
    TestServer ts;
    std::vector<std::unique_ptr<RawClient>> clients;
    clients.push_back(std::make_unique<RawClient>(ts.port()));  // sent nothing yet
    clients.push_back(std::make_unique<RawClient>(ts.port()));
    clients.back()->send("OPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_EQ(RawClient::countReplies(clients.back()->readReplies(1)), 1);
    clients.push_back(std::make_unique<RawClient>(ts.port()));
    clients.back()->send("GET /a/listen.m3u HT");  // half a request line
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ts.server().openConnections() < clients.size() &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(ts.server().openConnections(), clients.size());
    const std::size_t received = clients[1]->received().size();
    ts.server().endConnections();
    for (auto& client : clients) {
        client->readAll();
        EXPECT_TRUE(client->closedByPeer());
        EXPECT_FALSE(client->resetByPeer());
    }
    EXPECT_EQ(clients[1]->received().size(), received);  // nothing more came
    EXPECT_EQ(ts.server().openConnections(), 0u);
    EXPECT_THROW(RawClient{ts.port()}, boost::system::system_error);
}

TEST(FrontendServer, TwoAcceptorsShareOnePort) {
    TestServer ts(false, 2);
    for (int i = 0; i < 20; ++i) {
        RawClient c(ts.port());
        c.send("OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(c.readAll().find("204 No Content"), std::string::npos);
    }
}

TEST(FrontendServer, UnbindableAddressesThrow) {
    boost::asio::io_context io;
    EXPECT_THROW(HTTPStreamingServer(io, ListenSocketConfig("localhost", 0, false),
                                     std::make_shared<ServerConfig>(), nullptr),
                 std::runtime_error);
    HTTPStreamingServer v6(io, ListenSocketConfig("::1", 0, false),
                           std::make_shared<ServerConfig>(), nullptr);
    EXPECT_TRUE(v6.localEndpoint().address().is_v6());
}

// Loading the trusted roots parses the system's whole bundle: done for the two contexts of
// every worker's server, 100000 workers spent minutes there without reaching "Listening".
// The roots are loaded once and shared; other values of OpenSSL's variables get their own.
TEST(FrontendServer, ServersShareOneStoreOfTrustedRoots) {
    auto storeOf = [](boost::asio::ssl::context& context) {
        return SSL_CTX_get_cert_store(context.native_handle());
    };
    boost::asio::io_context io;
    auto config = std::make_shared<ServerConfig>();
    HTTPStreamingServer a(io, ListenSocketConfig("127.0.0.1", 0, false), config, nullptr);
    HTTPStreamingServer b(io, ListenSocketConfig("127.0.0.1", 0, false), config, nullptr);
    X509_STORE* shared = storeOf(*a.getClientContext());
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(storeOf(*b.getClientContext()), shared);
    EXPECT_EQ(storeOf(*a.getDefaultContext()), shared);

    const char* previous = std::getenv("SSL_CERT_FILE");
    const std::optional<std::string> saved =
        previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("SSL_CERT_FILE", "/nonexistent/zorvik-roots.pem", 1);
    boost::asio::ssl::context other(boost::asio::ssl::context::tls_client);
    boost::asio::ssl::context same(boost::asio::ssl::context::tls_client);
    addSystemRootCertificates(other);
    addSystemRootCertificates(same);
    if (saved) {
        setenv("SSL_CERT_FILE", saved->c_str(), 1);
    } else {
        unsetenv("SSL_CERT_FILE");
    }
    EXPECT_NE(storeOf(other), shared);
    EXPECT_EQ(storeOf(same), storeOf(other));
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(storeOf(other))), 0);
}

TEST(FrontendServer, HeadArrivingByteByByte) {
    TestServer ts;
    const std::string requests[] = {
        "GET /live/listen.m3u HTTP/1.1\r\nHost: a.example\r\nX-Other: 1\r\n"
        "Connection: keep-alive\r\n\r\n",
        "GET /two/listen.m3u HTTP/1.1\nHost: b.example\nConnection: keep-alive\n\n",
    };
    RawClient c(ts.port());
    for (const std::string& request : requests) {
        for (char ch : request) {
            c.send(std::string(1, ch));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::string replies = c.readReplies(2);
    EXPECT_NE(replies.find("\r\n\r\nhttp://a.example/live\r\n"), std::string::npos) << replies;
    EXPECT_NE(replies.find("\r\n\r\nhttp://b.example/two\r\n"), std::string::npos) << replies;
    EXPECT_FALSE(c.closedByPeer());
}

namespace {

// A write lease on a file, held by the test: until it is let go, an open of the file without
// waiting fails (EWOULDBLOCK), whoever opens it, root included. The lease's break is told to
// its holder with SIGIO, which would end the test program: it is ignored meanwhile.
class WriteLeaseHeld {
  public:
    explicit WriteLeaseHeld(const std::filesystem::path& file)
        : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)),
          savedSigio_(std::signal(SIGIO, SIG_IGN)) {
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
    }
    ~WriteLeaseHeld() {
        if (fd_ >= 0) {
            ::fcntl(fd_, F_SETLEASE, F_UNLCK);
            ::close(fd_);
        }
        std::signal(SIGIO, savedSigio_);
    }
    WriteLeaseHeld(const WriteLeaseHeld&) = delete;
    WriteLeaseHeld& operator=(const WriteLeaseHeld&) = delete;
    bool held() const { return held_; }

  private:
    int fd_;
    void (*savedSigio_)(int);
    bool held_ = false;
};

}  // namespace

// A file of the web root that is there but does not open (here another holds a lease on it; a
// file without read permission, or no descriptor left, is the same) is answered 500, and the
// connection is not just closed.
TEST(FrontendServer, AStaticFileThatDoesNotOpenIsAnsweredWith500) {
    TempDirectory root;
    std::ofstream(root.path() / "page.txt") << "hello";
    auto config = std::make_shared<ServerConfig>();
    config->webRoot = root.path();
    TestServer ts(false, 1, frontendHandlers(), config);
    RawClient c(ts.port());
    c.send("GET /first/listen.m3u HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_EQ(RawClient::countReplies(c.readReplies(1)), 1);
    std::string replies;
    {
        WriteLeaseHeld lease(root.path() / "page.txt");
        ASSERT_TRUE(lease.held()) << std::strerror(errno);
        c.send("GET /page.txt HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n");
        replies = c.readReplies(2);
    }
    const std::size_t second = replies.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << "no reply: " << replies;
    EXPECT_EQ(replies.substr(second, 35), "HTTP/1.1 500 Internal Server Error\r");
    // Answered and kept: the file is served once it opens.
    c.send("GET /page.txt HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(c.readAll().ends_with("\r\n\r\nhello"));
}
