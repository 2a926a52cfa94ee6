// The streaming GET client against the recording python peer, plain and TLS (a test CA
// trusted through SSL_CERT_FILE, as the system store is read), and against a listener whose
// accept queue is full, so that a connect stays pending.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "HTTPPeers.h"
#include "LogCapture.h"
#include "client/HTTPClient.h"
#include "client/RedirectLocation.h"
#include "frontend/ServerContext.h"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using tcp = asio::ip::tcp;
using testpeers::fieldValues;
using testpeers::peers;
using namespace std::chrono_literals;

// What one run() observed through the client's callbacks; the counters let a test tell whether
// onHeaders, onClose and the stop completion each fired once, never, or more often.
struct Transfer {
    int headers = 0;
    int closes = 0;
    int stopped = 0;
    int status = 0;  // as read in the last callback
    HeaderMap fields;
    std::vector<std::string> pieces;  // onData calls in order
    // Set if any onData came while headers was still zero, that is, body bytes delivered before
    // the head.
    bool dataBeforeHeaders = false;
    bool drained = false;  // the io_context ran out of work: nothing was left pending
    // Set when onClose ran while start() itself was still on the stack, as the starting flag in
    // run() marks.
    bool calledInsideStart = false;

    // Joins the pieces in arrival order, so the body can be checked however the reads split it.
    std::string data() const {
        std::string out;
        for (const auto& piece : pieces) {
            out += piece;
        }
        return out;
    }
};

// Parameters of one run(); designated initializers let each case set only what differs from these
// defaults.
struct GetSpec {
    std::string url;
    // Extra request fields handed to start(); null adds none.
    std::shared_ptr<HeaderMap> headers{};
    // Any IPv4 address with port zero, a wish that localEndpointFor turns into no bind at all.
    tcp::endpoint bind{asio::ip::address_v4::any(), 0};
    // Far beyond what any exchange with the local peers takes on a loaded machine.
    std::chrono::milliseconds timeout = 30s;
    // stop() this long after start(); zero: in the same handler, before any I/O completed.
    std::optional<std::chrono::milliseconds> stopAfter{};
    // Calls stop() from inside onHeaders, so the stop lands after the head and before any body.
    bool stopInHeaders = false;
    // How long the io_context may run; a stopped client must be done well before its own
    // deadline would end it.
    std::chrono::seconds runFor = 60s;
};

// Runs one transfer per run() call on its own io_context and strand, and reads captured log lines
// through log_.
class StreamingGet : public ::testing::Test {
  protected:
    // The client context as the server makes it: peer verification against the system
    // store, here pointed at the test CA.
    static std::shared_ptr<asio::ssl::context> clientContext() {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        // verify_fail_if_no_peer_cert makes a server that presents no certificate fail the
        // handshake instead of passing unverified.
        ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        // The variable is changed only around addSystemRootCertificates, then restored or removed,
        // so the process environment is unchanged after each call.
        const char* previous = std::getenv("SSL_CERT_FILE");
        std::optional<std::string> saved;
        if (previous != nullptr) {
            saved = previous;
        }
        setenv("SSL_CERT_FILE", (peers().certDir() / "ca.pem").c_str(), 1);
        addSystemRootCertificates(*ctx);
        if (saved) {
            setenv("SSL_CERT_FILE", saved->c_str(), 1);
        } else {
            unsetenv("SSL_CERT_FILE");
        }
        return ctx;
    }

    // One transfer on a fresh client, run until the io_context has no work left.
    Transfer run(const GetSpec& spec) {
        // A fresh io_context and strand per call, so nothing pending from one transfer leaks into
        // the next and drained reflects this transfer alone.
        asio::io_context ioContext;
        strand_t strand(ioContext.get_executor());
        auto client = std::make_shared<HTTPClient>(ioContext, &strand, clientContext());
        client->setTimeout(spec.timeout);
        Transfer t;
        HTTPClient& c = *client;
        // The stop completion only counts; a completion the client drops leaves stopped at zero,
        // as the stop-after-the-end check relies on.
        auto stop = [&c, &t] { c.stop([&t] { ++t.stopped; }); };
        // The timer runs on the client's strand, so a delayed stop is serialized with the client's
        // own handlers.
        asio::steady_timer stopTimer(strand);
        // True only while start() runs, letting onClose detect a call made synchronously from
        // inside start().
        bool starting = false;
        // start() is posted so that it and every callback run on the strand inside run_for, not on
        // the test thread before the loop starts.
        asio::post(strand, [&] {
            starting = true;
            c.start({.url = spec.url,
                     .bindEndpoint = spec.bind,
                     .extraHeaders = spec.headers,
                     .onHeaders =
                         [&] {
                             ++t.headers;
                             // Status and fields are copied here while the client still holds them
                             // for this response.
                             t.status = c.status();
                             t.fields = c.responseHeaders();
                             if (spec.stopInHeaders) {
                                 stop();
                             }
                         },
                     .onClose =
                         [&] {
                             ++t.closes;
                             t.status = c.status();
                             t.calledInsideStart = t.calledInsideStart || starting;
                         },
                     .onData =
                         [&](const uint8_t* data, std::size_t n) {
                             t.dataBeforeHeaders = t.dataBeforeHeaders || t.headers == 0;
                             // Each onData call is kept as its own piece, so a test can see which
                             // bytes came in the first delivery.
                             t.pieces.emplace_back(reinterpret_cast<const char*>(data), n);
                         }});
            starting = false;
            // Zero stops in the same handler right after start(), before any asynchronous
            // operation such as name resolution has completed.
            if (spec.stopAfter && *spec.stopAfter == 0ms) {
                stop();
            } else if (spec.stopAfter) {
                stopTimer.expires_after(*spec.stopAfter);
                // The error code is ignored, and the pending wait keeps the io_context busy, so
                // run_for lasts at least until the timer fires unless runFor is shorter.
                stopTimer.async_wait([&](const boost::system::error_code&) { stop(); });
            }
        });
        // run_for returns early once no work remains; otherwise it returns after runFor with
        // stopped() still false.
        ioContext.run_for(spec.runFor);
        // stopped() is true only if run_for ended because no timer, socket operation or posted
        // handler of the transfer remained.
        t.drained = ioContext.stopped();
        return t;
    }

    // Asking for the port starts the plain peer on its first use.
    static std::string plainURL(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(peers().plainPort()) + path;
    }
    static std::string tlsURL(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(peers().tlsPort()) + path;
    }

    // Requests whose target begins with prefix (a redirect's own target carries the next URL
    // in its query, so a plain substring match would find it too).
    static std::vector<json> requestsTo(const std::string& prefix) {
        std::vector<json> out;
        for (const auto& r : peers().records(prefix)) {
            // records() matched anywhere in the target; this keeps only targets that begin with
            // prefix, so /goto/x?to=...:port/ok/same-origin is left out of
            // requestsTo("/ok/same-origin").
            if (boost::starts_with(r["target"].get<std::string>(), prefix)) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Substring search per captured line; a match must lie within a single line.
    bool logged(const std::string& text) const {
        for (const auto& line : log_.lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string logText() const {
        std::string out;
        for (const auto& line : log_.lines()) {
            out += line + "\n";
        }
        return out;
    }

    LogCapture log_;
};

// Each case runs on a fresh client; the uppercase HTTPS case shows the scheme is matched
// regardless of case, and the ICY cases are accepted over plain and TLS alike.
TEST_F(StreamingGet, AcceptsHTTPAndICYStatusLinesAndDeliversHeadAndBody) {
    struct Case {
        std::string url;
        std::string field;
        std::string value;
        std::string body;
    };
    const Case cases[] = {
        {plainURL("/ok/plain"), "x-peer", "yes", "hello"},
        {plainURL("/icy/plain"), "icy-name", "Peer Radio", "audio"},
        {tlsURL("/icy/tls"), "icy-name", "Peer Radio", "audio"},
        {"HTTPS://127.0.0.1:" + std::to_string(peers().tlsPort()) + "/ok/upper", "x-peer", "yes",
         "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Transfer t = run({.url = c.url});
        EXPECT_EQ(t.headers, 1);
        EXPECT_EQ(t.closes, 1);  // the peer's end of the stream
        EXPECT_EQ(t.status, 200);
        EXPECT_EQ(t.fields[c.field], c.value);
        EXPECT_EQ(t.data(), c.body);
        EXPECT_FALSE(t.dataBeforeHeaders);
        // The close left no socket, timer or handler pending.
        EXPECT_TRUE(t.drained);
    }
}

// A line whose name is no token is no field: the response is still read (an upstream that
// writes one is not cut off), but the line is not taken as a field, nor passed on with the
// upstream's fields.
TEST_F(StreamingGet, LinesWhoseNameIsNoTokenAreNoFields) {
    // The /oddnames response also carries lines whose names are no tokens; comparing the whole map
    // shows only the two token-named fields remain.
    Transfer t = run({.url = plainURL("/oddnames/plain")});
    EXPECT_EQ(t.headers, 1);
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.data(), "audio");
    const HeaderMap expected{{"x-peer", "yes"}, {"x-also", "yes"}};
    EXPECT_EQ(t.fields, expected);
}

// The caller's fields mix ones the client sets itself (Host, Connection), one whose value holds CR
// LF, and ordinary ones; the checks show which of them are sent.
TEST_F(StreamingGet, SendsItsOwnRequestWithTheCallersSafeFields) {
    auto headers = std::make_shared<HeaderMap>(HeaderMap{
        {"Authorization", "Basic OnB3"},
        {"User-Agent", "probe"},
        {"host", "evil.example"},
        {"connection", "keep-alive"},
        {"x-injected", "a\r\nX-Evil: 1"},
    });
    // The query string stays part of the request target, as the target check shows.
    Transfer t = run({.url = plainURL("/ok/stream-shape?b=1"), .headers = headers});
    EXPECT_EQ(t.headers, 1);
    auto records = requestsTo("/ok/stream-shape");
    ASSERT_EQ(records.size(), 1u);
    const json& r = records[0];
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["target"], "/ok/stream-shape?b=1");
    EXPECT_EQ(r["version"], "HTTP/1.0");
    // Host comes from the URL, not from the caller's host field, and the checked value holds no
    // port though the URL names one.
    EXPECT_EQ(fieldValues(r, "Host"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(fieldValues(r, "User-Agent"), std::vector<std::string>{"probe"});
    EXPECT_EQ(fieldValues(r, "Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(fieldValues(r, "icy-metadata"), std::vector<std::string>{"1"});
    // Authorization passes through unchanged, while Connection keeps the client's own close
    // instead of the caller's keep-alive.
    EXPECT_EQ(fieldValues(r, "Authorization"), std::vector<std::string>{"Basic OnB3"});
    EXPECT_EQ(fieldValues(r, "Connection"), std::vector<std::string>{"close"});
    // A value with CR LF is dropped whole: neither sent as x-injected nor split into a separate
    // X-Evil line.
    EXPECT_TRUE(fieldValues(r, "x-injected").empty());
    EXPECT_TRUE(fieldValues(r, "X-Evil").empty());
}

// No head reaches onHeaders: a 404 and an oversized head each end with one onClose that carries
// the status, and no body.
TEST_F(StreamingGet, EndsWithOnCloseOnlyWithoutAHeadToDeliver) {
    struct Case {
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"/missing/only-closes", 404},
        {"/bighead/capped", 200},  // a head larger than the client takes is not waited for
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Transfer t = run({.url = plainURL(c.path), .timeout = 30s});
        EXPECT_EQ(t.headers, 0);
        EXPECT_EQ(t.closes, 1);
        EXPECT_EQ(t.status, c.status);
        EXPECT_TRUE(t.pieces.empty());
        EXPECT_TRUE(t.drained);
    }
}

// A status line the client does not accept is logged but does not end the transfer; it lasts until
// the 500 ms deadline, which the elapsed time checks.
TEST_F(StreamingGet, GarbageStatusLineIsLoggedAndEndsAtTheDeadline) {
    auto started = std::chrono::steady_clock::now();
    Transfer t = run({.url = plainURL("/garbage/x"), .timeout = 500ms});
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(t.headers, 0);
    EXPECT_EQ(t.closes, 1);
    EXPECT_TRUE(t.pieces.empty());
    // The expected text quotes the status line the /garbage peer sends.
    EXPECT_TRUE(logged("[error] Invalid HTTP response: SPAM 200 OK")) << logText();
}

TEST_F(StreamingGet, StallAfterTheHeadEndsAtTheDeadline) {
    // Long enough for the head to come first on a loaded machine.
    Transfer t = run({.url = plainURL("/stall/x"), .timeout = 3s});
    // The head arrives and no body follows, so the deadline alone brings the single onClose.
    EXPECT_EQ(t.headers, 1);
    EXPECT_EQ(t.closes, 1);
    EXPECT_TRUE(t.pieces.empty());
    EXPECT_TRUE(t.drained);
}

TEST_F(StreamingGet, BodyBytesThatCameWithTheHeadComeFirst) {
    // The first piece is abc and the whole body abcdef, so the bytes read along with the head are
    // delivered first, and only after onHeaders.
    Transfer t = run({.url = plainURL("/segment/x")});
    EXPECT_EQ(t.headers, 1);
    EXPECT_FALSE(t.dataBeforeHeaders);
    ASSERT_FALSE(t.pieces.empty());
    EXPECT_EQ(t.pieces.front(), "abc");
    EXPECT_EQ(t.data(), "abcdef");
    EXPECT_EQ(t.closes, 1);
}

// Three redirects and the final response make four requests under /chain/; a redirect loop is
// given up after the tenth redirect.
TEST_F(StreamingGet, FollowsRedirectsUpToTen) {
    Transfer chain = run({.url = plainURL("/chain/3/hops")});
    EXPECT_EQ(chain.headers, 1);
    EXPECT_EQ(chain.data(), "end of chain");
    EXPECT_EQ(requestsTo("/chain/").size(), 4u);

    Transfer loop = run({.url = plainURL("/loop/forever")});
    EXPECT_EQ(loop.headers, 0);
    EXPECT_EQ(loop.closes, 1);
    // onClose reports the status of the last redirect response, the one not followed.
    EXPECT_EQ(loop.status, 302);
    EXPECT_TRUE(loop.drained);
    EXPECT_EQ(requestsTo("/loop/forever").size(), 11u);  // the request and ten redirects
    EXPECT_TRUE(logged("Too many redirects")) << logText();
}

// Authorization and X-Extra go only to the first URL's origin; the same host and port keeps them,
// while localhost at the same port drops them. The fields are dropped although that request still
// reaches the same peer.
TEST_F(StreamingGet, ExtraFieldsStayWithTheOriginTheOwnerNamed) {
    auto headers = std::make_shared<HeaderMap>(
        HeaderMap{{"Authorization", "Basic OnNlY3JldA=="}, {"X-Extra", "1"}});
    const std::string port = std::to_string(peers().plainPort());
    struct Case {
        std::string host;  // of the redirect's target; "localhost" is another origin
        std::string target;
        bool kept;
    };
    const Case cases[] = {
        {"127.0.0.1", "/ok/same-origin", true},
        {"localhost", "/ok/other-origin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The redirect target travels in the to query parameter of /goto, whose response points
        // there.
        Transfer t = run({.url = plainURL("/goto/x?to=http://" + c.host + ":" + port + c.target),
                          .headers = headers});
        EXPECT_EQ(t.headers, 1);
        auto records = requestsTo(c.target);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(fieldValues(records[0], "Authorization").size(), c.kept ? 1u : 0u);
        EXPECT_EQ(fieldValues(records[0], "X-Extra").size(), c.kept ? 1u : 0u);
    }
    // Index 1 is the second case's /goto/x request; it still carried Authorization, since only the
    // cross-origin hop after it dropped the field.
    EXPECT_EQ(fieldValues(requestsTo("/goto/x")[1], "Authorization").size(), 1u);
}

// Three redirects are refused: https to http, a URL without a host, and a host with a space. Each
// ends with one onClose and status 302, and no request reaches the named target.
TEST_F(StreamingGet, RedirectsThatLeaveTLSOrNameNoHostAreNotFollowed) {
    const std::string port = std::to_string(peers().plainPort());
    struct Case {
        std::string url;
        std::string log;
    };
    const Case cases[] = {
        {tlsURL("/goto/down?to=http://127.0.0.1:" + port + "/ok/downgraded"),
         "Redirect from https://127.0.0.1:" + std::to_string(peers().tlsPort()) +
             "/goto/down to http://127.0.0.1:" + port + "/ok/downgraded refused"},
        // Without a host the resolver would pick the local machine.
        {plainURL("/goto/nohost?to=http:///ok/nohost"), "Failed to parse URL: http:///ok/nohost"},
        {plainURL("/goto/bad?to=http://exa%20mple/ok/unparsable"),
         "Failed to parse URL: http://exa mple/ok/unparsable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Transfer t = run({.url = c.url});
        EXPECT_EQ(t.headers, 0);
        EXPECT_EQ(t.closes, 1);  // the owner learns that the request is over
        EXPECT_EQ(t.status, 302);
        EXPECT_TRUE(t.drained);
        EXPECT_TRUE(logged(c.log)) << logText();
    }
    EXPECT_TRUE(requestsTo("/ok/downgraded").empty());
    EXPECT_TRUE(requestsTo("/ok/nohost").empty());
}

// Worked example: base /goto/a/b with ../../ok/rel-dotted merges to /goto/a/../../ok/rel-dotted,
// which removes to /ok/rel-dotted; %3F and %3D return as ? and =, so the resolved target carries a
// query.
TEST_F(StreamingGet, RelativeLocationIsResolvedAgainstTheRequestURL) {
    const std::string port = std::to_string(peers().plainPort());
    struct Case {
        std::string url;
        std::string reached;  // the target the peer saw after the redirect
    };
    const Case cases[] = {
        {plainURL("/goto/rel-absolute?to=/ok/rel-absolute"), "/ok/rel-absolute"},
        {plainURL("/goto/a/b?to=../../ok/rel-dotted%3Fq%3D1"), "/ok/rel-dotted?q=1"},
        {plainURL("/goto/net?to=//127.0.0.1:" + port + "/ok/rel-network"), "/ok/rel-network"},
        {tlsURL("/goto/tls?to=/ok/rel-tls"), "/ok/rel-tls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Transfer t = run({.url = c.url});
        EXPECT_EQ(t.headers, 1);
        EXPECT_EQ(t.status, 200);
        EXPECT_EQ(t.data(), "hello");
        auto records = requestsTo(c.reached);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["target"], c.reached);
        // A resolved location must never reach the parse failure path.
        EXPECT_FALSE(logged("Failed to parse URL")) << logText();
    }
}

// Unparsable start URLs end without any request: one onClose, not called inside start(), status
// zero, and the query never appears in the log.
TEST_F(StreamingGet, StartThatCannotBeginEndsLikeAFailedConnection) {
    const std::string port = std::to_string(peers().plainPort());
    struct Case {
        std::string url;
        std::string log;
    };
    const Case cases[] = {
        {"http:///nohost", "Failed to parse URL: http:///nohost"},
        {"http://:" + port + "/ok/no-host", "Failed to parse URL: http://:" + port},
        {"http://exa mple/x?secret=1", "Failed to parse URL: http://exa mple/x"},
        {"", "Failed to parse URL: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The 10 s run bound is well under the 30 s default timeout, so drained shows the end came
        // without waiting for the deadline.
        Transfer t = run({.url = c.url, .runFor = 10s});
        EXPECT_EQ(t.headers, 0);
        EXPECT_EQ(t.closes, 1);  // an owner waiting for the connection learns it is not coming
        EXPECT_FALSE(t.calledInsideStart);
        EXPECT_EQ(t.status, 0);
        EXPECT_TRUE(t.drained);
        EXPECT_TRUE(logged(c.log)) << logText();
    }
    EXPECT_TRUE(requestsTo("/ok/no-host").empty());
    EXPECT_FALSE(logged("secret"));

    // Stopped before the end was told: no onClose, as after any stop.
    Transfer stopped = run({.url = "http:///nohost", .stopAfter = 0ms, .runFor = 10s});
    // stop() runs in the same handler right after start(), before the end is delivered, so only
    // the stop completion fires.
    EXPECT_EQ(stopped.closes, 0);
    EXPECT_EQ(stopped.stopped, 1);
    EXPECT_TRUE(stopped.drained);
}

// Resolves references against a base with path /a/b/c and a query: next replaces c to give
// /a/b/next, and ?page=2 keeps the path while replacing the query. An empty or unparsable
// reference, or a base that is no absolute URL, yields an empty string.
TEST(RedirectLocation, ResolvesReferencesAgainstTheRequestURL) {
    const std::string base = "http://127.0.0.1:8000/a/b/c?x=1";
    const std::pair<std::string, std::string> cases[] = {
        {"/after", "http://127.0.0.1:8000/after"},
        {"next", "http://127.0.0.1:8000/a/b/next"},
        {"../up?q=2", "http://127.0.0.1:8000/a/up?q=2"},
        {"?page=2", "http://127.0.0.1:8000/a/b/c?page=2"},
        {"//other.example:81/z", "http://other.example:81/z"},
        {"https://h.example/p/../q", "https://h.example/q"},
        {"", ""},
        {"http://exa mple/x", ""},
    };
    for (const auto& [location, expected] : cases) {
        SCOPED_TRACE(location);
        EXPECT_EQ(resolveRedirectLocation(base, location), expected);
    }
    EXPECT_EQ(resolveRedirectLocation("not a url", "/after"), "");
    EXPECT_EQ(resolveRedirectLocation("/relative/base", "/after"), "");
}

TEST_F(StreamingGet, WrongHostNameIsRefusedAndLogsShowNoSecrets) {
    const std::string port = std::to_string(peers().otherNamePort());
    // The peer on otherNamePort serves the other certificate, so the handshake fails; the URL also
    // carries user info and a query that must not be logged.
    Transfer t =
        run({.url = "https://user:pw@127.0.0.1:" + port + "/ok/stream-wrong-name?token=abc"});
    EXPECT_EQ(t.headers, 0);
    EXPECT_EQ(t.closes, 1);
    EXPECT_TRUE(requestsTo("/ok/stream-wrong-name").empty());
    // The logged URL keeps scheme, host, port and path, but drops the user info and query.
    EXPECT_TRUE(logged("[error] HTTP Error: SSL/TLS handshake failed (https://127.0.0.1:" + port +
                       "/ok/stream-wrong-name) - "))
        << logText();
    EXPECT_EQ(logText().find("pw@"), std::string::npos);
    EXPECT_EQ(logText().find("token"), std::string::npos);
}

TEST_F(StreamingGet, StopEndsEveryStageWithoutOnClose) {
    // A listener with a full accept queue: the kernel drops further connection attempts,
    // so a connect to it stays pending.
    asio::io_context listenerContext;
    tcp::acceptor full(listenerContext);
    full.open(tcp::v4());
    full.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // listenerContext is never run, so the connection queued below is never accepted and stays in
    // the queue.
    full.listen(0);
    tcp::socket queued(listenerContext);
    // The handler never runs, since listenerContext is never run; this connect only fills the
    // queue.
    queued.async_connect(full.local_endpoint(), [](const boost::system::error_code&) {});
    const std::string fullURL =
        "http://127.0.0.1:" + std::to_string(full.local_endpoint().port()) + "/x";

    struct Case {
        std::string name;
        GetSpec spec;
        int headers;
    };
    // The stops come in the handler that starts a localhost lookup, 300 ms into a connect that
    // cannot complete, and inside onHeaders of an endless stream. The 120 s deadline against the
    // 30 s run bound shows the stop, not the deadline, ended each.
    const Case cases[] = {
        {"during resolve",
         {.url = "http://localhost:" + std::to_string(peers().plainPort()) + "/ok/stopped-early",
          .timeout = 120s,
          .stopAfter = 0ms,
          .runFor = 30s},
         0},
        {"during connect", {.url = fullURL, .timeout = 120s, .stopAfter = 300ms, .runFor = 30s}, 0},
        {"after the head of an endless stream",
         {.url = plainURL("/stall/stopped"), .timeout = 120s, .stopInHeaders = true, .runFor = 30s},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer t = run(c.spec);
        EXPECT_EQ(t.headers, c.headers);
        EXPECT_EQ(t.closes, 0);
        EXPECT_EQ(t.stopped, 1);
        EXPECT_TRUE(t.drained);  // nothing of the request is left, not even its deadline
    }
    // Stopped during resolve, the request never reaches the peer.
    EXPECT_TRUE(requestsTo("/ok/stopped-early").empty());

    // A stop after the end does nothing, and its completion is dropped.
    Transfer ended = run({.url = plainURL("/missing/ended"), .stopAfter = 2s});
    EXPECT_EQ(ended.closes, 1);
    EXPECT_EQ(ended.stopped, 0);
}

// A second transfer is started from inside the first one's onClose, on the same client; the TLS
// case ends its first transfer by the 3 s deadline with a read pending.
TEST_F(StreamingGet, SameClientCanStartAgainAfterAnEnd) {
    struct Case {
        std::string first;
        std::string second;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {plainURL("/missing/first"),
         plainURL("/ok/second"),
         {"close 404", "headers 200", "close 200"}},
        // Ended by the deadline while a TLS read is still pending on the first connection.
        {tlsURL("/stall/first"),
         tlsURL("/ok/second"),
         {"headers 200", "close 200", "headers 200", "close 200"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        asio::io_context ioContext;
        strand_t strand(ioContext.get_executor());
        auto client = std::make_shared<HTTPClient>(ioContext, &strand, clientContext());
        // Long enough for a TLS handshake and a head on a loaded machine.
        client->setTimeout(3s);
        std::vector<std::string> events;
        // A std::function, so the lambda can call itself through get from inside onClose.
        std::function<void(const std::string&)> get = [&](const std::string& url) {
            client->start(
                {.url = url,
                 .bindEndpoint = tcp::endpoint(asio::ip::address_v4::any(), 0),
                 .onHeaders =
                     [&] { events.push_back("headers " + std::to_string(client->status())); },
                 .onClose =
                     [&, url] {
                         events.push_back("close " + std::to_string(client->status()));
                         if (url == c.first) {
                             get(c.second);  // a reconnect from inside onClose, as a relay does
                         }
                     }});
        };
        asio::post(strand, [&] { get(c.first); });
        ioContext.run_for(30s);
        // Nothing from either connection remained pending after the second close.
        EXPECT_TRUE(ioContext.stopped());
        EXPECT_EQ(events, c.events);
    }
}

TEST(LocalEndpointFor, BindWishAppliesToEachEndpointByItsFamily) {
    const auto v4 = [](const char* a, unsigned short p = 0) {
        return tcp::endpoint(asio::ip::make_address_v4(a), p);
    };
    const auto v6 = [](const char* a, unsigned short p = 0) {
        return tcp::endpoint(asio::ip::make_address_v6(a), p);
    };
    // A default endpoint, the expected result when nothing is to be bound.
    const tcp::endpoint noBind;
    struct Case {
        tcp::endpoint wish;
        tcp::endpoint remote;
        std::optional<tcp::endpoint> local;
    };
    const Case cases[] = {
        {v4("0.0.0.0"), v6("::1", 80), noBind},
        {v4("0.0.0.0"), v4("127.0.0.1", 80), noBind},
        {v6("::"), v4("127.0.0.1", 80), noBind},
        {v4("0.0.0.0", 5000), v6("::1", 80), v6("::", 5000)},
        {v6("::", 5000), v4("127.0.0.1", 80), v4("0.0.0.0", 5000)},
        {v4("127.0.0.2"), v4("127.0.0.1", 80), v4("127.0.0.2")},
        {v4("127.0.0.2"), v6("::1", 80), std::nullopt},
        {v6("::1"), v4("127.0.0.1", 80), std::nullopt},
        {v6("::1"), v6("::1", 80), v6("::1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wish.address().to_string() + " to " + c.remote.address().to_string());
        EXPECT_EQ(localEndpointFor(c.wish, c.remote), c.local);
    }
}

}  // namespace
