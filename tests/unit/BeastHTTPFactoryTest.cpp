// The one-shot request client against real peers on 127.0.0.1: a recording python HTTP(S)
// server, tinyproxy with Basic auth, and certificates from a test CA made at test time.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "HTTPPeers.h"
#include "RunUntil.h"
#include "client/BeastHTTPFactory.h"
#include "foundation/ConfigRecords.h"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

using testpeers::fieldValues;
using testpeers::peers;
using testpeers::proxyPassword;
using testpeers::proxyUser;

// Outcome of one run: how many times each callback fired, whether any fired before the io_context
// ran, whether every copy of the callbacks' token was destroyed, and the head and body of the last
// response.
struct Outcome {
    int errors = 0;
    int responses = 0;
    // Set from the counts after request() returns and before the io_context runs, so true means a
    // callback ran synchronously.
    bool calledInline = false;
    // True once every copy of the token captured by the three callbacks has been destroyed, i.e.
    // nothing still holds the callbacks when the run ends.
    bool released = false;
    std::string head;
    std::string body;
};

// Inputs of one run. The defaults give a plain GET with no parameters, no caller fields and a
// default ProxyConfig, verified against the test CA.
struct RequestSpec {
    std::string url;
    int method = BeastHTTPFactory::GET;
    HeaderMap params{};
    // Null means no caller fields; run() passes it through unchanged.
    std::shared_ptr<HeaderMap> headers{};
    ProxyConfig proxy{};
    // Far beyond what any exchange with the local peers takes on a loaded machine.
    std::chrono::milliseconds timeout = 30s;
    // False loads no CA file into the client context, so no peer certificate can be verified.
    bool trustTestCA = true;
};

// Swaps the default spdlog logger for one that writes into a string, so tests can search what the
// client logged, and gives each request its own io_context.
class OneShotRequest : public ::testing::Test {
  protected:
    // The "%v" pattern keeps only the message text, so tests can look for exact lines such as the
    // timeout message followed by "\n".
    void SetUp() override {
        previousLogger_ = spdlog::default_logger();
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_pattern("%v");
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
    }
    // Restoring is needed because log_ is destroyed with the fixture, and the captured logger
    // would otherwise keep writing into a dead stream.
    void TearDown() override { spdlog::set_default_logger(previousLogger_); }

    std::string log() const { return log_.str(); }

    // A fresh context per run. verify_peer makes the handshake fail on a chain that does not reach
    // a loaded CA.
    static std::shared_ptr<asio::ssl::context> clientContext(bool trustTestCA) {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        if (trustTestCA) {
            ctx->load_verify_file((peers().certDir() / "ca.pem").string());
        }
        return ctx;
    }

    // Builds a factory on a fresh io_context and strand and issues one request. It then drops the
    // test's own references before running, so only what the request's handlers hold keeps the
    // factory and the callbacks alive.
    Outcome run(const RequestSpec& spec) {
        asio::io_context ioContext;
        strand_t strand(ioContext.get_executor());
        auto factory = std::make_shared<BeastHTTPFactory>(&ioContext, &strand,
                                                          clientContext(spec.trustTestCA));
        factory->setTimeout(spec.timeout);
        Outcome outcome;
        // Only the lifetime of the token matters: each callback captures a copy, and watch reports
        // when the last one is gone.
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> watch = token;
        // keepAlive captures the factory, so the factory lives for as long as the request keeps
        // that callback, even after the test resets its own pointer.
        factory->request({.url = spec.url,
                          .method = spec.method,
                          .params = std::make_shared<HeaderMap>(spec.params),
                          .headers = spec.headers,
                          .proxy = &spec.proxy,
                          .keepAlive = [token, factory] {},
                          .onError = [&outcome, token] { ++outcome.errors; },
                          .onResponse =
                              [&outcome, token](const std::string& head, const std::string& body) {
                                  ++outcome.responses;
                                  outcome.head = head;
                                  outcome.body = body;
                              }});
        // After these resets only the request's own copies keep the token and the factory alive,
        // which is what `released` measures.
        token.reset();
        factory.reset();
        // Nothing has run on the io_context yet, so any count here came from inside request() or
        // from the resets.
        outcome.calledInline = outcome.errors + outcome.responses > 0;
        // Returns once no work is left, or after 20s so that a hung request cannot stall the
        // suite.
        ioContext.run_for(20s);
        outcome.released = watch.expired();
        return outcome;
    }

    std::string plainURL(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(peers().plainPort()) + path;
    }
    std::string tlsURL(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(peers().tlsPort()) + path;
    }
    // The password parameter lets a test send a wrong one while keeping the test user.
    ProxyConfig tinyproxy(const std::string& password = proxyPassword) {
        ProxyConfig proxy;
        proxy.host = "127.0.0.1";
        proxy.port = peers().proxyPort();
        proxy.username = proxyUser;
        proxy.password = password;
        return proxy;
    }

    // Exactly one callback, never inside request(), and every callback released afterwards.
    static void expectOneCallback(const Outcome& o) {
        EXPECT_EQ(o.errors + o.responses, 1);
        EXPECT_FALSE(o.calledInline);
        EXPECT_TRUE(o.released);
    }

  private:
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> previousLogger_;
};

// Each case gives the request and the target and body the peer must have recorded. Example: POST
// with song=A&B and mount=/live gives "mount=%2Flive&song=A%26B", names sorted and '/' and '&'
// escaped; 13+1+10 = 24 bytes. A GET appends its parameters after the URL's own query, encodes a
// space as '+' and percent-encodes UTF-8 bytes. '_' is escaped too, giving 7+14 = 21 bytes.
TEST_F(OneShotRequest, SendsParametersAsFormBodyOrQueryString) {
    struct Case {
        std::string path;
        int method;
        HeaderMap params;
        std::string target;
        std::string body;
        std::vector<std::string> contentLength;
    };
    const Case cases[] = {
        {"/ok/form",
         BeastHTTPFactory::POST,
         {{"song", "A&B"}, {"mount", "/live"}},
         "/ok/form",
         "mount=%2Flive&song=A%26B",
         {"24"}},
        {"/ok/empty-form", BeastHTTPFactory::POST, {}, "/ok/empty-form", "", {"0"}},
        // The URL's own query is part of its address: parameters follow it.
        {"/ok/get?own=query",
         BeastHTTPFactory::GET,
         {{"b", "x y"}, {"a", "\xC3\xA9"}},
         "/ok/get?own=query&a=%C3%A9&b=x+y",
         "",
         {}},
        {"/ok/bare", BeastHTTPFactory::GET, {}, "/ok/bare", "", {}},
        // A webhook's key stays on the target of its form POST.
        {"/ok/hook?key=abc",
         BeastHTTPFactory::POST,
         {{"action", "listener_add"}},
         "/ok/hook?key=abc",
         "action=listener%5Fadd",
         {"21"}},
        // An origin lookup URL that ends with the mount.
        {"/ok/find?m=%2Flive", BeastHTTPFactory::GET, {}, "/ok/find?m=%2Flive", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Outcome o = run({.url = plainURL(c.path), .method = c.method, .params = c.params});
        expectOneCallback(o);
        ASSERT_EQ(o.responses, 1);
        // The peer files records by path, so the query is cut off before the lookup.
        auto records = peers().records(c.target.substr(0, c.target.find('?')));
        ASSERT_EQ(records.size(), 1u);
        const json& r = records[0];
        EXPECT_EQ(r["method"], c.method == BeastHTTPFactory::POST ? "POST" : "GET");
        EXPECT_EQ(r["target"], c.target);
        // Plain connections always carry HTTP/1.0, whatever the method.
        EXPECT_EQ(r["version"], "HTTP/1.0");
        EXPECT_EQ(r["body"], c.body);
        EXPECT_EQ(fieldValues(r, "Content-Length"), c.contentLength);
        // Host carries no port, even though the peer listens on a non-default one.
        EXPECT_EQ(fieldValues(r, "Host"), std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(fieldValues(r, "User-Agent"),
                  std::vector<std::string>{"zorvikstreamingserver/1.0.0"});
        if (c.method == BeastHTTPFactory::POST) {
            EXPECT_EQ(fieldValues(r, "Content-Type"),
                      std::vector<std::string>{"application/x-www-form-urlencoded"});
            // Content-Type must be the first field sent on a form POST.
            EXPECT_EQ(r["headers"][0][0], "Content-Type");
        }
    }
    // Form values and URL queries may carry secrets: they never reach the log.
    EXPECT_EQ(log().find("A%26B"), std::string::npos);
    EXPECT_EQ(log().find("own=query"), std::string::npos);
}

// The head is everything before the first blank line, without its trailing CR LF, and the body is
// all the rest, blank lines included. The status is not judged here: 404 and 204 still reach
// onResponse. TLS requests are sent as HTTP/1.1, so the TLS peer may chunk its reply.
TEST_F(OneShotRequest, DeliversHeadAndBodySplitOnceWhateverTheStatus) {
    struct Case {
        bool tls;
        std::string path;
        std::string statusLine;
        std::string body;
    };
    const Case cases[] = {
        {false, "/ok/shape", "HTTP/1.0 200 OK", "hello"},
        {false, "/blank/shape", "HTTP/1.0 200 OK", "first\r\n\r\nsecond\r\n\r\n"},
        {false, "/missing/shape", "HTTP/1.0 404 Not Found", "not here"},
        {false, "/empty/shape", "HTTP/1.0 204 No Content", ""},
        {false, "/eof/shape", "HTTP/1.0 200 OK", "until close"},
        {true, "/ok/tls-shape", "HTTP/1.0 200 OK", "hello"},
        {true, "/blank/tls-shape", "HTTP/1.0 200 OK", "first\r\n\r\nsecond\r\n\r\n"},
        {true, "/chunked/tls-shape", "HTTP/1.1 200 OK", "alpha\r\n\r\nbeta-gamma"},
        {true, "/missing/tls-shape", "HTTP/1.0 404 Not Found", "not here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Outcome o = run({.url = c.tls ? tlsURL(c.path) : plainURL(c.path)});
        expectOneCallback(o);
        ASSERT_EQ(o.responses, 1);
        // Only the status line is compared; the head's other fields vary by peer.
        EXPECT_EQ(o.head.substr(0, o.head.find("\r\n")), c.statusLine);
        EXPECT_FALSE(boost::ends_with(o.head, "\r\n"));
        // A blank line inside the head would mean the split happened late, at a blank line inside
        // the body.
        EXPECT_EQ(o.head.find("\r\n\r\n"), std::string::npos);
        EXPECT_EQ(o.body, c.body);
        auto records = peers().records(c.path);
        ASSERT_EQ(records.size(), 1u);
        // The recorded version shows that TLS requests differ from plain ones.
        EXPECT_EQ(records[0]["version"], c.tls ? "HTTP/1.1" : "HTTP/1.0");
    }
    Outcome ok = run({.url = plainURL("/ok/fields")});
    EXPECT_NE(ok.head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << ok.head;
    EXPECT_NE(ok.head.find("\r\nX-Peer: yes"), std::string::npos) << ok.head;

    // A de-chunked body comes with a head that frames it as it is now.
    Outcome chunked = run({.url = tlsURL("/chunked/framing")});
    EXPECT_EQ(chunked.head.find("Transfer-Encoding"), std::string::npos) << chunked.head;
    EXPECT_NE(chunked.head.find("Content-Length: 19"), std::string::npos) << chunked.head;
}

// Caller fields are copied, except Host, the hop-by-hop and framing fields, any field named in
// Connection (here x-hop), and a value holding CR LF, which is dropped rather than split into a
// second field. A caller's User-Agent replaces the default one.
TEST_F(OneShotRequest, CallerFieldsNeverIncludeConnectionOrFramingFields) {
    auto headers = std::make_shared<HeaderMap>(HeaderMap{
        {"host", "evil.example"},
        {"connection", "keep-alive, x-hop"},
        {"x-hop", "dropped"},
        {"keep-alive", "timeout=5"},
        {"content-length", "99"},
        {"transfer-encoding", "chunked"},
        {"proxy-authorization", "Basic bGVhazp5"},
        {"upgrade", "websocket"},
        {"te", "trailers"},
        {"user-agent", "custom-agent"},
        {"x-forwarded-header", "kept"},
        {"x-injected", "a\r\nX-Evil: 1"},
    });
    Outcome o = run({.url = plainURL("/ok/fields-copied"), .headers = headers});
    expectOneCallback(o);
    auto records = peers().records("/ok/fields-copied");
    ASSERT_EQ(records.size(), 1u);
    const json& r = records[0];
    EXPECT_EQ(fieldValues(r, "Host"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(fieldValues(r, "User-Agent"), std::vector<std::string>{"custom-agent"});
    EXPECT_EQ(fieldValues(r, "x-forwarded-header"), std::vector<std::string>{"kept"});
    for (const char* gone :
         {"Connection", "x-hop", "Keep-Alive", "Content-Length", "Transfer-Encoding",
          "Proxy-Authorization", "Upgrade", "TE", "x-injected", "X-Evil"}) {
        EXPECT_TRUE(fieldValues(r, gone).empty()) << gone;
    }
}

// For plain and TLS alike, a peer that never answers gives exactly one onError after the 300ms
// timeout. The log names scheme, host, port and path, but never the URL's user info or query.
TEST_F(OneShotRequest, SilentServerTimesOutOnceIntoOnError) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        std::string port = std::to_string(tls ? peers().tlsPort() : peers().plainPort());
        std::string url = std::string(tls ? "https" : "http") + "://user:pw@127.0.0.1:" + port +
                          "/silent/x?token=abc";
        auto started = std::chrono::steady_clock::now();
        Outcome o = run({.url = url, .timeout = 300ms});
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
        expectOneCallback(o);
        EXPECT_EQ(o.errors, 1);
        std::string expected = std::string("HTTP client socket timeout - ") +
                               (tls ? "https" : "http") + "://127.0.0.1:" + port + "/silent/x";
        // The "\n" shows that nothing follows the path in the message.
        EXPECT_NE(log().find(expected + "\n"), std::string::npos) << log();
    }
    EXPECT_EQ(log().find("pw@"), std::string::npos);
    EXPECT_EQ(log().find("token"), std::string::npos);
}

// Each URL fails before anything is sent: the error is still delivered by the io_context, not
// inside request(), and the callbacks are released. A 300-byte host fails when it is set as the
// TLS server name. The log drops the query, so "secret" never appears.
TEST_F(OneShotRequest, EarlyFailuresArePostedAndReleaseTheCallbacks) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://exa mple.com/x?secret=1", "Failed to parse URL: http://exa mple.com/x"},
        {"ftp://127.0.0.1/file", "Unknown protocol in url ftp://127.0.0.1/file"},
        {"127.0.0.1/no-scheme", "Unknown protocol in url 127.0.0.1/no-scheme"},
        {"https://" + std::string(300, 'a') + "/hook", "Failed to set SNI: "},
        {"", "Unknown protocol in url "},
        // No host: the resolver would send it to this machine.
        {"http://:" + std::to_string(peers().plainPort()) + "/ok/no-host",
         "Failed to parse URL: http://:" + std::to_string(peers().plainPort()) + "/ok/no-host"},
    };
    for (const auto& [url, message] : cases) {
        SCOPED_TRACE(url);
        Outcome o = run({.url = url});
        expectOneCallback(o);
        EXPECT_EQ(o.errors, 1);
        EXPECT_NE(log().find(message), std::string::npos) << log();
    }
    // A method value that is neither GET nor POST ends in onError with nothing sent.
    Outcome put = run({.url = plainURL("/ok/put"), .method = 5});
    expectOneCallback(put);
    EXPECT_EQ(put.errors, 1);
    EXPECT_TRUE(peers().records("/ok/put").empty());
    EXPECT_TRUE(peers().records("/ok/no-host").empty());
    EXPECT_EQ(log().find("secret"), std::string::npos);
}

TEST_F(OneShotRequest, SchemeIsComparedWithoutCase) {
    std::string port = std::to_string(peers().tlsPort());
    Outcome o = run({.url = "HTTPS://127.0.0.1:" + port + "/ok/upper-scheme"});
    expectOneCallback(o);
    ASSERT_EQ(o.responses, 1);  // the TLS peer answers TLS only
    auto records = peers().records("/ok/upper-scheme");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["version"], "HTTP/1.1");

    Outcome plain = run(
        {.url = "Http://127.0.0.1:" + std::to_string(peers().plainPort()) + "/ok/mixed-scheme"});
    EXPECT_EQ(plain.responses, 1);
}

// Without the CA loaded, verification fails. With it loaded, a certificate for another name still
// fails, and the failure is logged at the handshake step with the URL. Neither peer records a
// request.
TEST_F(OneShotRequest, PeerCertificateIsVerified) {
    Outcome untrusted = run({.url = tlsURL("/ok/untrusted"), .trustTestCA = false});
    expectOneCallback(untrusted);
    EXPECT_EQ(untrusted.errors, 1);

    // Signed by the trusted CA, but for another name than the one we asked for.
    std::string url =
        "https://127.0.0.1:" + std::to_string(peers().otherNamePort()) + "/ok/wrong-name";
    Outcome wrongName = run({.url = url});
    expectOneCallback(wrongName);
    EXPECT_EQ(wrongName.errors, 1);
    EXPECT_NE(log().find("handshake - " + url + ": "), std::string::npos) << log();
    EXPECT_TRUE(peers().records("/untrusted").empty());
    EXPECT_TRUE(peers().records("/wrong-name").empty());
}

// A reply beyond the client's buffer limit ends as a read failure into onError, not as a truncated
// response.
TEST_F(OneShotRequest, OversizedReplyIsAnError) {
    Outcome o = run({.url = plainURL("/huge/x")});
    expectOneCallback(o);
    EXPECT_EQ(o.errors, 1);
    EXPECT_NE(log().find("HTTPClient buffer limit exceeded!"), std::string::npos) << log();
    EXPECT_NE(log().find("HTTP client read failed - "), std::string::npos) << log();
}

// A plain request through a proxy uses an absolute-form target with the parameters appended, and a
// Host field holding the origin's host without its port. Proxy-Authorization is sent once a
// username is set, even with an empty password.
TEST_F(OneShotRequest, PlainRequestThroughProxyUsesAbsoluteForm) {
    // The recording peer plays the proxy here, so the request line is seen as sent.
    ProxyConfig proxy{};
    proxy.host = "127.0.0.1";
    proxy.port = peers().plainPort();
    proxy.username = "u";
    Outcome o = run({.url = "http://origin.test:8080/ok/absolute?own=1",
                     .params = {{"k", "v"}},
                     .proxy = proxy});
    expectOneCallback(o);
    auto records = peers().records("/ok/absolute");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["target"], "http://origin.test:8080/ok/absolute?own=1&k=v");
    EXPECT_EQ(fieldValues(records[0], "Host"), std::vector<std::string>{"origin.test"});
    EXPECT_EQ(fieldValues(records[0], "Proxy-Authorization"),
              std::vector<std::string>{"Basic dTo="});
}

// The CONNECT request goes as HTTP/1.1 with Proxy-Authorization, and its reply is judged before
// any TLS starts. Extra bytes after the reply, an incomplete status line and a non-2xx status all
// end in onError, logged at the proxy_read step. The peer records a CONNECT under its host:port
// target.
TEST_F(OneShotRequest, TunnelReplyIsCheckedBeforeTheHandshake) {
    // The recording peer plays the proxy: it sees the CONNECT request as sent.
    ProxyConfig proxy;
    proxy.host = "127.0.0.1";
    proxy.port = peers().plainPort();
    proxy.username = "u";
    proxy.password = "p";
    struct Case {
        std::string host;
        std::string log;
    };
    const Case cases[] = {
        // Bytes after the reply would be read as if they came through TLS.
        {"inject.test", "Malformed HTTP proxy server response received: HTTP/1.0 200 Connection"},
        {"short.test", "Malformed HTTP proxy server response received: HTTP/1.0 200\\x0d"},
        {"refused.test", "Bad HTTP proxy server response: HTTP/1.0 403 Forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Outcome o = run({.url = "https://" + c.host + ":8443/ok/tunnel", .proxy = proxy});
        expectOneCallback(o);
        EXPECT_EQ(o.errors, 1);
        EXPECT_NE(log().find(c.log), std::string::npos) << log();
        EXPECT_NE(log().find("proxy_read - https://" + c.host + ":8443/ok/tunnel: "),
                  std::string::npos);
        auto records = peers().records(c.host + ":8443");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["method"], "CONNECT");
        EXPECT_EQ(records[0]["version"], "HTTP/1.1");
        EXPECT_EQ(fieldValues(records[0], "Proxy-Authorization"),
                  std::vector<std::string>{"Basic dTpw"});
    }
}

// Through tinyproxy, a plain POST reaches the peer with its body, and the proxy adds a Via field.
// An https URL goes through a CONNECT tunnel: inside it the target is in origin form, no
// Proxy-Authorization reaches the origin, and the chunked body comes back decoded.
TEST_F(OneShotRequest, ThroughTinyproxyPlainAndTunnelled) {
    Outcome plain = run({.url = plainURL("/ok/via-proxy"),
                         .method = BeastHTTPFactory::POST,
                         .params = {{"a", "1"}},
                         .proxy = tinyproxy()});
    expectOneCallback(plain);
    ASSERT_EQ(plain.responses, 1);
    EXPECT_EQ(plain.body, "hello");
    auto records = peers().records("/ok/via-proxy");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["body"], "a=1");
    EXPECT_EQ(fieldValues(records[0], "Via").size(), 1u);  // it did pass the proxy

    Outcome tunnelled = run({.url = tlsURL("/chunked/via-tunnel"), .proxy = tinyproxy()});
    expectOneCallback(tunnelled);
    ASSERT_EQ(tunnelled.responses, 1);
    EXPECT_EQ(tunnelled.body, "alpha\r\n\r\nbeta-gamma");
    records = peers().records("/chunked/via-tunnel");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["target"], "/chunked/via-tunnel");  // origin form inside the tunnel
    EXPECT_TRUE(fieldValues(records[0], "Proxy-Authorization").empty());
}

// On a plain request the proxy's refusal reaches onResponse as an ordinary reply, while on a
// tunnel it is an error that logs the first four bytes of the status, e.g. "407 ".
TEST_F(OneShotRequest, ProxyRefusingCredentialsIsReported) {
    // tinyproxy asks for credentials with 407 and refuses wrong ones with 401.
    struct Case {
        std::string user;
        std::string password;
        std::string status;
    };
    const Case cases[] = {{"", "", "407 Proxy Authentication Required"},
                          {proxyUser, "wrong", "401 Unauthorized"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ProxyConfig proxy = tinyproxy(c.password);
        proxy.username = c.user;
        Outcome plain = run({.url = plainURL("/ok/refused"), .proxy = proxy});
        expectOneCallback(plain);
        ASSERT_EQ(plain.responses, 1);  // the caller judges the status
        EXPECT_EQ(plain.head.substr(0, plain.head.find("\r\n")), "HTTP/1.0 " + c.status);

        Outcome tunnel = run({.url = tlsURL("/ok/refused-tunnel"), .proxy = proxy});
        expectOneCallback(tunnel);
        EXPECT_EQ(tunnel.errors, 1);
        EXPECT_NE(log().find("Bad HTTP proxy server response: HTTP/1.0 " + c.status.substr(0, 4)),
                  std::string::npos)
            << log();
    }
    EXPECT_TRUE(peers().records("/refused").empty());
}

// The proxy port has no listener, so only a bypassed request gets an answer. Entries are split at
// commas with spaces trimmed and empty ones ignored. An entry with a port does not match here, and
// an empty list bypasses nothing.
TEST_F(OneShotRequest, NoProxyListBypassesTheProxy) {
    // Nothing listens on the proxy port: a request that went to the proxy fails.
    ProxyConfig proxy{};
    proxy.host = "127.0.0.1";
    proxy.port = testpeers::freeLoopbackPort();
    struct Case {
        std::string noProxy;
        bool tls;
        bool direct;
    };
    const Case cases[] = {
        {"127.0.0.1", false, true},
        {"other.example, 127.0.0.1 ,", false, true},
        {"127.0.0.1", true, true},
        {"", false, false},
        {"127.0.0.1:" + std::to_string(peers().plainPort()), false, false},
        {"other.example", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.noProxy);
        proxy.setNoProxy(c.noProxy);
        // A distinct path per case keeps each case's records apart.
        std::string path = "/ok/bypass-" + std::to_string(n++);
        Outcome o = run({.url = c.tls ? tlsURL(path) : plainURL(path), .proxy = proxy});
        expectOneCallback(o);
        EXPECT_EQ(o.responses, c.direct ? 1 : 0);
        EXPECT_EQ(peers().records(path).size(), c.direct ? 1u : 0u);
    }
    EXPECT_NE(log().find("HTTP proxy connection failed: "), std::string::npos) << log();
}

}  // namespace

// A webhook still waiting for its reply when the server ends: the io_context goes away with
// the request's handlers, and with them the client, its callbacks and the factory its
// keep-alive callback holds. Before, the factory kept the client and the client the factory.
TEST_F(OneShotRequest, RequestRunningWhenTheContextEndsLeavesNothingBehind) {
    // The peer under these paths never replies, so the request is still pending when the
    // io_context is destroyed at the end of the inner block.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        const std::string path = tls ? "/silent/at-exit-tls" : "/silent/at-exit-plain";
        std::weak_ptr<BeastHTTPFactory> factoryWatch;
        std::weak_ptr<int> callbacksWatch;
        {
            asio::io_context ioContext;
            strand_t strand(ioContext.get_executor());
            auto factory =
                std::make_shared<BeastHTTPFactory>(&ioContext, &strand, clientContext(true));
            auto token = std::make_shared<int>(0);
            // No parameters, no fields, no proxy: the fields left out.
            factory->request({.url = tls ? tlsURL(path) : plainURL(path),
                              .method = BeastHTTPFactory::POST,
                              .keepAlive = [factory, token] {},
                              .onError = [token] {},
                              .onResponse = [token](const std::string&, const std::string&) {}});
            factoryWatch = factory;
            callbacksWatch = token;
            factory.reset();
            token.reset();
            // The peer holding a record proves the request is in flight before the context goes
            // away.
            ASSERT_TRUE(testpeers::runUntil(ioContext, [&] {
                return !peers().records(path).empty();
            })) << "the peer never got the request";
            // The request still holds the factory through keepAlive, although the test has dropped
            // its pointer.
            EXPECT_FALSE(factoryWatch.expired());  // the request is under way
        }
        // Destroying the io_context destroys the pending handlers; any cycle among client,
        // callbacks and factory would leave these alive.
        EXPECT_TRUE(factoryWatch.expired());
        EXPECT_TRUE(callbacksWatch.expired());
    }
}
