#include <gtest/gtest.h>

#include <future>

#include "FrontendTestSupport.h"
#include "frontend/HTTPSessionFactory.h"

namespace asio = boost::asio;

namespace {

struct BodyResult {
    boost::system::error_code ec;
    std::string body;
};

// A factory over a real connection whose request head has been read already.
class RequestBodyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        asio::ip::tcp::acceptor acceptor(ts_.io(), {asio::ip::make_address("127.0.0.1"), 0});
        auto port = acceptor.local_endpoint().port();
        std::thread t([&] { client_ = std::make_unique<RawClient>(port); });
        asio::ip::tcp::socket s(ts_.io());
        acceptor.accept(s);
        t.join();
        factory_ = std::make_shared<HTTPSessionFactory>(
            tls_socket_t(std::move(s), ts_.server().getDefaultContext(), false), &ts_.server(),
            nullptr);
    }
    std::future<BodyResult> read(HeaderMap headers, std::string buffered, std::size_t limit) {
        auto promise = std::make_shared<std::promise<BodyResult>>();
        auto future = promise->get_future();
        asio::post(ts_.server().getStrand(), [=, this] {
            factory_->requestHeaders = headers;
            factory_->requestBuffer = buffered;
            factory_->readRequestBody(
                limit, [promise](const boost::system::error_code& ec, std::string body) {
                    promise->set_value({ec, std::move(body)});
                });
        });
        return future;
    }
    std::string leftover() {
        std::promise<std::string> p;
        asio::post(ts_.server().getStrand(), [&] { p.set_value(factory_->requestBuffer); });
        return p.get_future().get();
    }

    TestServer ts_;
    std::unique_ptr<RawClient> client_;
    std::shared_ptr<HTTPSessionFactory> factory_;
};

}  // namespace

TEST_F(RequestBodyTest, ContentLengthBodyInPieces) {
    auto result = read({{"content-length", "11"}}, "action", 1024);
    client_->send("=ki");
    client_->send("ckGET / HTTP/1.1\r\n");
    auto r = result.get();
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.body, "action=kick");
    EXPECT_EQ(leftover(), "GET / HTTP/1.1\r\n");
}

TEST_F(RequestBodyTest, ChunkedBodyLeavesTheNextRequestInTheBuffer) {
    auto result = read({{"transfer-encoding", "chunked"}}, "6\r\naction\r\n", 1024);
    client_->send("5\r\n=kick\r\n0\r\n\r\nGET /next HTTP/1.1\r\n");
    auto r = result.get();
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.body, "action=kick");
    // What followed the body arrived in the same read and stays for the next request.
    EXPECT_EQ(leftover(), "GET /next HTTP/1.1\r\n");
}

TEST_F(RequestBodyTest, NoBodyAtAll) {
    auto r = read({}, "", 1024).get();
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.body, "");
}

TEST_F(RequestBodyTest, RefusedBodies) {
    EXPECT_EQ(read({{"content-length", "2048"}}, "", 1024).get().ec, asio::error::message_size);
    EXPECT_EQ(read({{"content-length", "-1"}}, "", 1024).get().ec, asio::error::invalid_argument);
    EXPECT_EQ(read({{"content-length", "1x"}}, "", 1024).get().ec, asio::error::invalid_argument);
    EXPECT_EQ(read({{"transfer-encoding", "chunked"}}, "zz\r\n", 1024).get().ec,
              asio::error::invalid_argument);
    EXPECT_EQ(
        read({{"transfer-encoding", "chunked"}}, "800\r\n" + std::string(2048, 'a'), 1024).get().ec,
        asio::error::message_size);
}

TEST_F(RequestBodyTest, PeerLeavingMidBodyIsAnError) {
    auto result = read({{"content-length", "100"}}, "abc", 1024);
    client_.reset();
    EXPECT_EQ(result.get().ec, asio::error::eof);
}
