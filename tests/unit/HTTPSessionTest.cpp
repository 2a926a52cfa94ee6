#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "FrontendTestSupport.h"
#include "frontend/HTTPSession.h"

namespace asio = boost::asio;

namespace {

class CountingSession : public HTTPSession {
  public:
    using HTTPSession::HTTPSession;
    void onClosed(const AccessLogEntry&) override { ++closedCalls; }
    int replyStatus() const { return status(); }
    std::atomic<int> closedCalls{0};
};

// A connected pair: the server side as a session socket, the client side raw.
struct Connection {
    Connection(TestServer& ts) : acceptor(ts.io(), {asio::ip::make_address("127.0.0.1"), 0}) {
        auto port = acceptor.local_endpoint().port();
        std::thread t([&] { client = std::make_unique<RawClient>(port); });
        asio::ip::tcp::socket s(ts.io());
        acceptor.accept(s);
        t.join();
        socket = tls_socket_t(std::move(s), ts.server().getDefaultContext(), false);
    }
    asio::ip::tcp::acceptor acceptor;
    std::unique_ptr<RawClient> client;
    tls_socket_t socket;
};

template <typename F>
void onStrand(HTTPSession& s, F f) {
    std::promise<void> done;
    asio::post(s.getStrand(), [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

// Reads the whole body through readBody.
struct BodyCollector : std::enable_shared_from_this<BodyCollector> {
    std::shared_ptr<HTTPSession> session;
    char buffer[7];
    std::string body;
    std::promise<boost::system::error_code> finished;
    void next() {
        session->readBody(
            asio::buffer(buffer),
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                if (ec) {
                    self->finished.set_value(ec);
                    return;
                }
                EXPECT_GT(n, 0u);
                self->body.append(self->buffer, n);
                self->next();
            });
    }
};

}  // namespace

TEST(HTTPSession, SourceAcknowledgement) {
    TestServer ts;
    constexpr const char* kContinued = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n";
    struct Case {
        const char* line;
        const char* expect;  // the request's Expect field, when it has one
        const char* reply;
    } cases[] = {
        {"SOURCE /live HTTP/1.0", nullptr, "HTTP/1.0 200 OK\r\n\r\n"},
        {"PUT /live HTTP/1.1", "100-continue", kContinued},
        {"PUT /live HTTP/1.1", nullptr, "HTTP/1.0 200 OK\r\n\r\n"},
        {"SOURCE /live HTTP/1.0", "100-continue", "HTTP/1.0 200 OK\r\n\r\n"},
        // Expect is a list, whose empty elements are none, and its tokens have no case.
        {"PUT /live HTTP/1.1", "100-continue,", kContinued},
        {"PUT /live HTTP/1.1", ", 100-continue", kContinued},
        {"PUT /live HTTP/1.1", "100-Continue", kContinued},
        {"PUT /live HTTP/1.1", "", "HTTP/1.0 200 OK\r\n\r\n"},
        {"PUT /live HTTP/1.1", "100-continued", "HTTP/1.0 200 OK\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " " + (c.expect != nullptr ? c.expect : "-"));
        Connection conn(ts);
        HeaderMap headers;
        if (c.expect != nullptr) {
            headers["expect"] = c.expect;
        }
        auto session = std::make_shared<CountingSession>(std::move(conn.socket),
                                                         SessionRequest{.server = &ts.server(),
                                                                        .requestLine = c.line,
                                                                        .path = "/live",
                                                                        .headers = headers});
        onStrand(*session, [&] { session->sendSourceResponse(); });
        std::string expected = c.reply;
        EXPECT_EQ(conn.client->readUntil(
                      [&](const std::string& s) { return s.size() >= expected.size(); }),
                  expected);
        EXPECT_EQ(session->replyStatus(), 200);
        onStrand(*session, [&] { session->close(); });
    }
}

TEST(HTTPSession, ChunkedBodyArrivesDeChunked) {
    TestServer ts;
    Connection conn(ts);
    HeaderMap headers{{"transfer-encoding", "Chunked"}};
    // Part of the body arrived with the request head.
    auto session = std::make_shared<CountingSession>(
        std::move(conn.socket), SessionRequest{.server = &ts.server(),
                                               .requestLine = "PUT /live HTTP/1.1",
                                               .path = "/live",
                                               .headers = headers,
                                               .bufferedBody = "5\r\nhel"});
    auto collector = std::make_shared<BodyCollector>();
    collector->session = session;
    auto result = collector->finished.get_future();
    onStrand(*session, [&] { collector->next(); });
    conn.client->send("lo\r\n");
    conn.client->send("10\r\n0123456789abcdef\r\n");
    conn.client->send("0\r\n\r\n");
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), asio::error::eof);
    EXPECT_EQ(collector->body, "hello0123456789abcdef");
    onStrand(*session, [&] { session->close(); });
}

TEST(HTTPSession, PlainBodyPassesThrough) {
    TestServer ts;
    Connection conn(ts);
    auto session = std::make_shared<CountingSession>(
        std::move(conn.socket), SessionRequest{.server = &ts.server(),
                                               .requestLine = "SOURCE /live HTTP/1.0",
                                               .path = "/live",
                                               .bufferedBody = "ID3"});
    auto collector = std::make_shared<BodyCollector>();
    collector->session = session;
    auto result = collector->finished.get_future();
    onStrand(*session, [&] { collector->next(); });
    conn.client->send("\x03 audio 0\r\n\r\n");
    conn.client.reset();  // the encoder hangs up
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(collector->body, "ID3\x03 audio 0\r\n\r\n");
    onStrand(*session, [&] { session->close(); });
}

TEST(HTTPSession, MalformedChunkFramingIsAnError) {
    TestServer ts;
    Connection conn(ts);
    auto session = std::make_shared<CountingSession>(
        std::move(conn.socket),
        SessionRequest{.server = &ts.server(),
                       .requestLine = "PUT /live HTTP/1.1",
                       .path = "/live",
                       .headers = HeaderMap{{"transfer-encoding", "chunked"}},
                       .bufferedBody = "zz\r\n"});
    auto collector = std::make_shared<BodyCollector>();
    collector->session = session;
    auto result = collector->finished.get_future();
    onStrand(*session, [&] { collector->next(); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), asio::error::invalid_argument);
    onStrand(*session, [&] { session->close(); });
}

TEST(HTTPSession, ClosesOnceAndDeadlineIsNotRevived) {
    TestServer ts;
    Connection conn(ts);
    auto session = std::make_shared<CountingSession>(
        std::move(conn.socket),
        SessionRequest{.server = &ts.server(),
                       .requestLine = "GET /live HTTP/1.1",
                       .path = "/live",
                       .headers = HeaderMap{{"x-forwarded-for", "203.0.113.9, 10.0.0.1"}}});
    // Known from construction on: a session is registered (and read by the status documents
    // on other threads) before its start runs on the strand. Not a trusted proxy: the peer
    // address stands.
    EXPECT_EQ(session->getClientAddress(), "127.0.0.1");
    onStrand(*session, [&] { session->start(); });
    EXPECT_EQ(session->getClientAddress(), "127.0.0.1");
    // The inactivity deadline (3 s in tests) closes the session.
    conn.client->readAll();
    EXPECT_TRUE(conn.client->closedByPeer());
    EXPECT_TRUE(session->isClosed());
    onStrand(*session, [&] {
        session->setTimeout(60u);  // after the deadline fired: stays idle
        session->close();
        session->onIoError(asio::error::connection_reset);
    });
    session->stop();
    // The stop's close is posted to the strand: once a later handler there has run, so has it.
    onStrand(*session, [] {});
    EXPECT_EQ(session->closedCalls.load(), 1);
}

TEST(HTTPSession, ForwardedForOnlyFromTrustedProxies) {
    ServerConfig config;
    auto peer = asio::ip::tcp::endpoint(asio::ip::make_address("10.1.1.1"), 5000);
    std::string out;
    resolveClientAddress({{"x-forwarded-for", "203.0.113.9"}}, peer, config, out);
    EXPECT_EQ(out, "10.1.1.1");
    config.trustedProxies = {"10.1.1.1", "10.2.2.2", "::1"};
    // The address, and the name when the client has none (std::nullopt: it has one).
    struct Case {
        const char* header;
        const char* address;
        std::optional<std::string> name;
    } cases[] = {
        {"203.0.113.9", "203.0.113.9", std::nullopt},
        // The proxy appended the address it saw; what is left of it the client wrote.
        {"10.9.9.9, 198.51.100.4", "198.51.100.4", std::nullopt},
        {" 203.0.113.9 ,, 198.51.100.4 ,", "198.51.100.4", std::nullopt},
        // Our own proxies are walked past, from the right.
        {"10.9.9.9, 198.51.100.4, 10.2.2.2", "198.51.100.4", std::nullopt},
        {"10.2.2.2, ::1", "10.2.2.2", std::nullopt},  // all trusted: the leftmost
        // An address as proxies write it with a port, or in brackets, is that address.
        {"198.51.100.4:8080", "198.51.100.4", std::nullopt},
        {"[2001:db8::7]:8080", "2001:db8::7", std::nullopt},
        {"[2001:DB8::7]", "2001:db8::7", std::nullopt},
        {"[::ffff:198.51.100.4]:1", "198.51.100.4", std::nullopt},
        {"10.9.9.9, 198.51.100.4:65535, 10.2.2.2:443", "198.51.100.4", std::nullopt},
        // Anything that names no address is the client's name; the address stays the peer's,
        // and nothing left of it is believed.
        {"x-1a2b3c", "10.1.1.1", "x-1a2b3c"},
        {"198.51.100.4, unknown", "10.1.1.1", "unknown"},
        {"198.51.100.4 203.0.113.9", "10.1.1.1", "198.51.100.4 203.0.113.9"},
        {"198.51.100.4:65536", "10.1.1.1", "198.51.100.4:65536"},
        {"198.51.100.4:", "10.1.1.1", "198.51.100.4:"},
        {"[198.51.100.4]:80", "10.1.1.1", "[198.51.100.4]:80"},
        {"[2001:db8::7]:x", "10.1.1.1", "[2001:db8::7]:x"},
        {"2001:db8::7]:80", "10.1.1.1", "2001:db8::7]:80"},
        {"010.9.9.9", "10.1.1.1", "010.9.9.9"},
        {"x-1a2b3c, 198.51.100.4", "198.51.100.4", std::nullopt},  // never read that far
        {"2001:DB8:0:0::1", "2001:db8::1", std::nullopt},          // one text per address
        {"::ffff:198.51.100.4", "198.51.100.4", std::nullopt},     // an IPv4-mapped one as IPv4
        {"198.51.100.4, ::ffff:10.2.2.2", "198.51.100.4", std::nullopt},  // so ours written so
        // A field without any entry names nobody: an empty name, not the proxy.
        {", ,", "10.1.1.1", ""},
        {"", "10.1.1.1", ""},
    };
    for (const Case& c : cases) {
        const ClientOrigin origin =
            resolveClientOrigin({{"x-forwarded-for", c.header}}, peer, config);
        EXPECT_EQ(origin.address, c.address) << c.header;
        EXPECT_EQ(origin.name, c.name) << c.header;
        resolveClientAddress({{"x-forwarded-for", c.header}}, peer, config, out);
        EXPECT_EQ(out, c.address) << c.header;
    }
    EXPECT_EQ(resolveClientOrigin({}, peer, config).name, std::nullopt);
    resolveClientAddress({}, peer, config, out);
    EXPECT_EQ(out, "10.1.1.1");
    // A peer seen as an IPv4-mapped address is the same proxy.
    auto mapped = asio::ip::tcp::endpoint(asio::ip::make_address("::ffff:10.1.1.1"), 5000);
    resolveClientAddress({{"x-forwarded-for", "203.0.113.9"}}, mapped, config, out);
    EXPECT_EQ(out, "203.0.113.9");
    resolveClientAddress({}, mapped, config, out);
    EXPECT_EQ(out, "10.1.1.1");
    // Another peer's field is nobody's name.
    const auto stranger = asio::ip::tcp::endpoint(asio::ip::make_address("10.3.3.3"), 5000);
    EXPECT_EQ(resolveClientOrigin({{"x-forwarded-for", "unknown"}}, stranger, config).name,
              std::nullopt);
}
