#include <gtest/gtest.h>

#include <future>

#include "FrontendTestSupport.h"
#include "frontend/RequestContext.h"

namespace asio = boost::asio;

namespace {

struct BodyResult {
    boost::system::error_code ec;
    std::string body;
    std::string leftover;  // what the reader holds for the next request afterwards
};

// A server whose manage handler reads the request body (at most 1024 bytes) and reports it.
class RequestBodyTest : public ::testing::Test {
  protected:
    RequestBodyTest() : ts_(false, 1, bodyReadingHandlers()) {}

    std::shared_ptr<RequestHandlerTable> bodyReadingHandlers() {
        auto table = std::make_shared<RequestHandlerTable>();
        table->add(HTTPRequestType::Manage, [this](const std::shared_ptr<RequestContext>& request) {
            started_.set_value();
            request->readRequestBody(
                1024, [this, request](const boost::system::error_code& ec, std::string body) {
                    results_.set_value({ec, std::move(body), request->takeBufferedBytes()});
                });
            return true;
        });
        return table;
    }

    // Sends the request head with `headers` and the first body bytes in one write.
    std::future<BodyResult> read(const std::string& headers, const std::string& buffered) {
        client_ = std::make_unique<RawClient>(ts_.port());
        client_->send("POST /live/manage HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + buffered);
        return results_.get_future();
    }

    std::promise<void> started_;  // the handler runs: the head has been read
    std::promise<BodyResult> results_;
    TestServer ts_;
    std::unique_ptr<RawClient> client_;
};

}  // namespace

TEST_F(RequestBodyTest, ContentLengthBodyInPieces) {
    auto result = read("Content-Length: 11\r\n", "action");
    client_->send("=ki");
    client_->send("ckGET / HTTP/1.1\r\n");
    auto r = result.get();
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.body, "action=kick");
    EXPECT_EQ(r.leftover, "GET / HTTP/1.1\r\n");
}

TEST_F(RequestBodyTest, ChunkedBodyLeavesTheNextRequestInTheBuffer) {
    auto result = read("Transfer-Encoding: chunked\r\n", "6\r\naction\r\n");
    client_->send("5\r\n=kick\r\n0\r\n\r\nGET /next HTTP/1.1\r\n");
    auto r = result.get();
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.body, "action=kick");
    // What followed the body arrived in the same read and stays for the next request.
    EXPECT_EQ(r.leftover, "GET /next HTTP/1.1\r\n");
}

TEST_F(RequestBodyTest, NoBodyAtAll) {
    auto r = read("", "").get();
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.body, "");
}

TEST_F(RequestBodyTest, RefusedBodies) {
    const std::pair<std::string, std::string> cases[] = {
        {"Content-Length: 2048\r\n", ""},
        {"Transfer-Encoding: chunked\r\n", "zz\r\n"},
        {"Transfer-Encoding: chunked\r\n", "800\r\n" + std::string(2048, 'a')},
    };
    const boost::system::error_code expected[] = {
        asio::error::message_size,
        asio::error::invalid_argument,
        asio::error::message_size,
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        started_ = {};
        results_ = {};
        EXPECT_EQ(read(cases[i].first, cases[i].second).get().ec, expected[i]) << cases[i].first;
    }
}

TEST_F(RequestBodyTest, PeerLeavingMidBodyIsAnError) {
    auto started = started_.get_future();
    auto result = read("Content-Length: 100\r\n", "abc");
    started.wait();
    client_.reset();
    EXPECT_EQ(result.get().ec, asio::error::eof);
}

// A body whose length cannot be read never reaches the handler: the request reader answers 400
// and closes, so the bytes after the head are never taken for a request.
TEST_F(RequestBodyTest, UnreadableLengthIsRefusedBeforeTheHandler) {
    for (const char* header : {"Content-Length: -1\r\n", "Content-Length: 1x\r\n"}) {
        auto started = started_.get_future();
        RawClient client(ts_.port());
        client.send(
            std::string("POST /live/manage HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n") +
            header + "\r\nGET /next HTTP/1.1\r\n\r\n");
        std::string reply = client.readAll();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << header << reply;
        EXPECT_EQ(RawClient::countReplies(reply), 1) << header;
        EXPECT_TRUE(client.closedByPeer()) << header;
        EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        started_ = {};
    }
}
