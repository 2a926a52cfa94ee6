// Where the body of a response ends, for every outgoing client: the framing read from the head,
// then the streaming GET client and the one-shot client, plain and TLS, against peers that keep
// the connection open after the body, send more than they announced, close short, send chunks,
// or announce the length in two ways.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "HTTPPeers.h"
#include "LogCapture.h"
#include "client/BeastHTTPFactory.h"
#include "client/HTTPClient.h"
#include "client/ResponseFraming.h"
#include "foundation/HeaderFields.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testpeers::peers;

TEST(ResponseFraming, TheHeadSaysWhereTheBodyEnds) {
    struct Case {
        const char* block;
        ResponseBodyEnd end;
        uint64_t length;
    };
    const Case cases[] = {
        {"Content-Type: audio/mpeg\r\n\r\n", ResponseBodyEnd::AtClose, 0},
        {"\r\n", ResponseBodyEnd::AtClose, 0},
        {"Content-Length: 5\r\n\r\n", ResponseBodyEnd::AtLength, 5},
        {"content-length:0\r\n\r\n", ResponseBodyEnd::AtLength, 0},
        {"Content-Length: 5, 5\r\nContent-Length: 5\r\n\r\n", ResponseBodyEnd::AtLength, 5},
        {"Content-Length: 999999999999999999\r\n\r\n", ResponseBodyEnd::AtLength,
         999999999999999999},
        {"Content-Length: 5\r\nContent-Length: 6\r\n\r\n", ResponseBodyEnd::Refused, 0},
        {"Content-Length: 5, 6\r\n\r\n", ResponseBodyEnd::Refused, 0},
        {"Content-Length: 5,\r\n\r\n", ResponseBodyEnd::Refused, 0},
        {"Content-Length: \r\n\r\n", ResponseBodyEnd::Refused, 0},
        {"Content-Length: -1\r\n\r\n", ResponseBodyEnd::Refused, 0},
        {"Content-Length: 0x10\r\n\r\n", ResponseBodyEnd::Refused, 0},
        // Any number of digits, leading zeros included.
        {"Content-Length: 1000000000000000000\r\n\r\n", ResponseBodyEnd::AtLength,
         1000000000000000000},
        {"Content-Length: 9223372036854775807\r\n\r\n", ResponseBodyEnd::AtLength,
         9223372036854775807},
        {"Content-Length: 18446744073709551615\r\n\r\n", ResponseBodyEnd::AtLength,
         18446744073709551615ULL},
        {"Content-Length: 00000000000000000000000005\r\n\r\n", ResponseBodyEnd::AtLength, 5},
        {"Content-Length: 5, 0000000000000000005\r\n\r\n", ResponseBodyEnd::AtLength, 5},
        // A length too large to count: the body runs until the close.
        {"Content-Length: 18446744073709551616\r\n\r\n", ResponseBodyEnd::AtClose, 0},
        {"Content-Length: 99999999999999999999999999\r\n\r\n", ResponseBodyEnd::AtClose, 0},
        {"Content-Length: 99999999999999999999, 099999999999999999999\r\n\r\n",
         ResponseBodyEnd::AtClose, 0},
        // ... still one length, and still not given two ways.
        {"Content-Length: 99999999999999999999, 99999999999999999998\r\n\r\n",
         ResponseBodyEnd::Refused, 0},
        {"Content-Length: 99999999999999999999\r\nContent-Length: 5\r\n\r\n",
         ResponseBodyEnd::Refused, 0},
        {"Content-Length: 99999999999999999999, x\r\n\r\n", ResponseBodyEnd::Refused, 0},
        {"Content-Length: 99999999999999999999\r\nTransfer-Encoding: chunked\r\n\r\n",
         ResponseBodyEnd::Refused, 0},
        {"Transfer-Encoding: chunked\r\n\r\n", ResponseBodyEnd::AtLastChunk, 0},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n\r\n",
         ResponseBodyEnd::AtLastChunk, 0},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", ResponseBodyEnd::Refused, 0},
        {"Content-Length: 5\r\nTransfer-Encoding: identity\r\n\r\n", ResponseBodyEnd::Refused, 0},
        {"Transfer-Encoding: chunked, chunked\r\n\r\n", ResponseBodyEnd::Refused, 0},
        {"Transfer-Encoding: chunked,, chunked\r\n\r\n", ResponseBodyEnd::Refused, 0},
        // Empty elements of the coding list are none.
        {"Transfer-Encoding: chunked,\r\n\r\n", ResponseBodyEnd::AtLastChunk, 0},
        {"Transfer-Encoding: chunked , ,\r\n\r\n", ResponseBodyEnd::AtLastChunk, 0},
        {"Transfer-Encoding: , chunked\r\n\r\n", ResponseBodyEnd::AtLastChunk, 0},
        {"Transfer-Encoding: gzip,\r\nTransfer-Encoding: chunked,\r\n\r\n",
         ResponseBodyEnd::AtLastChunk, 0},
        {"Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n\r\n", ResponseBodyEnd::AtLastChunk,
         0},
        {"Transfer-Encoding:\r\n\r\n", ResponseBodyEnd::AtClose, 0},
        {"Transfer-Encoding: , ,\r\n\r\n", ResponseBodyEnd::AtClose, 0},
        // A length is not a list of lengths with holes in it.
        {"Content-Length: ,\r\n\r\n", ResponseBodyEnd::Refused, 0},
        {"Content-Length: 5, , 5\r\n\r\n", ResponseBodyEnd::Refused, 0},
        // Chunks that are not the last coding do not end the body.
        {"Transfer-Encoding: chunked, gzip\r\n\r\n", ResponseBodyEnd::AtClose, 0},
        {"Transfer-Encoding: identity\r\n\r\n", ResponseBodyEnd::AtClose, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        HeaderMap fields;
        parseHeaderBlock(c.block, fields);
        const ResponseFraming framing = readResponseFraming(c.block, fields);
        EXPECT_EQ(framing.end, c.end);
        EXPECT_EQ(framing.length, c.length);
    }
}

enum class ClientKind { Streaming, OneShot };

// How a response ends for its owner.
enum class Ending {
    Whole,    // the announced body, and the end at once, whatever the connection does after it
    Failed,   // the body ended before its announced end (a close, malformed chunks)
    Refused,  // a head that gives the length in two ways or unreadably: nothing is handed over
};

struct Fetched {
    int headers = 0;  // streaming: onHeaders; one-shot: onResponse
    int ends = 0;     // streaming: onClose; one-shot: onError
    std::string body;
    bool settled = false;  // nothing of the request was left pending
};

class ResponseEnd : public ::testing::Test {
  protected:
    static std::shared_ptr<asio::ssl::context> clientContext() {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        ctx->load_verify_file((peers().certDir() / "ca.pem").string());
        return ctx;
    }

    // Runs one request of the given kind until nothing of it is left or a minute has passed.
    // No deadline of the client ends it before: only where the body ends does.
    static Fetched fetch(ClientKind kind, const std::string& url) {
        asio::io_context ioContext;
        strand_t strand(ioContext.get_executor());
        Fetched f;
        if (kind == ClientKind::Streaming) {
            auto client = std::make_shared<HTTPClient>(ioContext, &strand, clientContext());
            client->setTimeout(10min);
            asio::post(strand, [&f, client, url] {
                client->start({.url = url,
                               .onHeaders = [&f] { ++f.headers; },
                               .onClose = [&f] { ++f.ends; },
                               .onData =
                                   [&f](const uint8_t* data, std::size_t n) {
                                       f.body.append(reinterpret_cast<const char*>(data), n);
                                   }});
            });
        } else {
            auto factory = std::make_shared<BeastHTTPFactory>(&ioContext, &strand, clientContext());
            factory->setTimeout(10min);
            factory->request({.url = url,
                              .onError = [&f] { ++f.ends; },
                              .onResponse =
                                  [&f](const std::string&, const std::string& body) {
                                      ++f.headers;
                                      f.body = body;
                                  }});
        }
        ioContext.run_for(60s);
        f.settled = ioContext.stopped();
        return f;
    }

    LogCapture log_;
};

TEST_F(ResponseEnd, EveryClientReadsTheBodyAsTheHeadFramesIt) {
    struct Case {
        const char* scenario;  // of http_peer.py
        Ending ending;
        const char* body;
        // What the streaming client logs before the URL (the one-shot client names the URL
        // in its own read error).
        const char* streamingLog;
    };
    const Case cases[] = {
        // The announced body, then 20 MB more on a connection kept open.
        {"extra", Ending::Whole, "hello", ""},
        {"open", Ending::Whole, "hello", ""},
        {"emptyopen", Ending::Whole, "", ""},
        {"chunkedopen", Ending::Whole, "hello", ""},
        {"chunkedlist", Ending::Whole, "hello", ""},
        {"cut", Ending::Failed, "hello",
         "[error] HTTP download ended short of its announced length (5 of 10 bytes): "},
        {"cutchunks", Ending::Failed, "hellowor",
         "[error] HTTP download ended before its last chunk (8 bytes): "},
        {"badchunks", Ending::Failed, "hello",
         "[error] HTTP download failed, its chunks are malformed: "},
        {"ambiguous", Ending::Refused, "",
         "[error] HTTP response refused, its body length is invalid or ambiguous: "},
        {"twolengths", Ending::Refused, "",
         "[error] HTTP response refused, its body length is invalid or ambiguous: "},
    };
    struct Kind {
        ClientKind kind;
        bool tls;
        const char* name;
    };
    const Kind kinds[] = {
        {ClientKind::Streaming, false, "streaming"},
        {ClientKind::Streaming, true, "streaming-tls"},
        {ClientKind::OneShot, false, "oneshot"},
        {ClientKind::OneShot, true, "oneshot-tls"},
    };
    for (const auto& k : kinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(k.name) + " " + c.scenario);
            const std::string scheme = k.tls ? "https://" : "http://";
            const std::string hostPort =
                "127.0.0.1:" + std::to_string(k.tls ? peers().tlsPort() : peers().plainPort());
            const std::string path = std::string("/") + c.scenario + "/" + k.name;
            // As the URL is logged: without the credentials and the query.
            const std::string shownURL = scheme + hostPort + path;
            LogCapture log;
            const Fetched f = fetch(k.kind, scheme + "user:pw@" + hostPort + path + "?key=secret");
            EXPECT_TRUE(f.settled);
            std::string logged;
            for (const auto& line : log.lines()) {
                logged += line + "\n";
            }
            EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
            EXPECT_EQ(logged.find("pw@"), std::string::npos) << logged;
            if (k.kind == ClientKind::Streaming) {
                EXPECT_EQ(f.ends, 1);
                EXPECT_EQ(f.headers, c.ending == Ending::Refused ? 0 : 1);
                EXPECT_EQ(f.body, c.body);
                if (c.ending == Ending::Whole) {
                    EXPECT_EQ(logged, "");
                } else {
                    EXPECT_NE(logged.find(c.streamingLog + shownURL + "\n"), std::string::npos)
                        << logged;
                }
            } else if (c.ending == Ending::Whole) {
                EXPECT_EQ(f.headers, 1);
                EXPECT_EQ(f.ends, 0);
                EXPECT_EQ(f.body, c.body);
            } else {
                EXPECT_EQ(f.headers, 0);
                EXPECT_EQ(f.ends, 1);
                EXPECT_NE(logged.find(shownURL + ": "), std::string::npos) << logged;
            }
        }
    }
}

}  // namespace
