#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/AsioTypes.h"
#include "foundation/HeaderMap.h"
#include "frontend/RequestContext.h"
#include "frontend/ServerContext.h"

// A request without a connection for handler tests: the request fields are set directly,
// replies are recorded (status and the reply text as writeHead built it) instead of written.
// It needs a server only for the handlers that ask for one.
class FakeRequest : public RequestContext {
  public:
    explicit FakeRequest(std::string path, std::string method = "GET",
                         ServerContext* server = nullptr)
        : server_(server) {
        method_ = std::move(method);
        path_ = std::move(path);
        requestLine_ = method_ + " " + path_ + " HTTP/1.1";
        clientAddress_ = "127.0.0.1";
    }

    // A hashed password's check holds a copy of the request's own strand until it is over.
    ~FakeRequest() override { PasswordVerifier::instance().waitIdle(); }

    HeaderMap& headers() override { return headers_; }
    ServerContext& server() override { return *server_; }
    // Without a server, the request has a strand of its own: what is posted there (a hashed
    // password's answer) runs with runPosted().
    strand_t& strand() override { return server_ != nullptr ? server_->getStrand() : ownStrand_; }
    ssl_context_ptr clientContext() const override { return nullptr; }
    bool isTLS() const override { return false; }
    uint16_t localPort() const override { return 0; }
    boost::asio::ip::tcp::endpoint localEndpoint(boost::system::error_code& ec) const override {
        ec = make_error_code(boost::asio::error::not_connected);
        return {};
    }
    boost::asio::ip::tcp::endpoint remoteEndpoint(boost::system::error_code& ec) const override {
        ec = make_error_code(boost::asio::error::not_connected);
        return {};
    }
    void detectKeepAlive() override { ++keepAliveChecks; }
    void writeHead(const ResponseHead& head, std::string_view body) override {
        statuses.push_back(head.status);
        replyText = std::to_string(head.status) + " " + std::string(head.reason) + "\n" +
                    std::string(head.contentTypeLine) + (head.headersOnly ? "" : std::string(body));
    }
    void send(std::function<void()> completion) override {
        if (completion) {
            completion();
        }
    }
    void send(std::string text, std::function<void()> completion) override {
        replyText = std::move(text);
        send(std::move(completion));
    }
    void sendFileReply(std::shared_ptr<vemo::async_file_handle>, uint64_t, uint64_t) override {
        ++finished;
    }
    void sendBodyPiece(SharedConstBuffer, std::function<void()> completion) override {
        if (completion) {
            completion();
        }
    }
    void setStatus(int status) override { statuses.push_back(status); }
    void finishResponse() override { ++finished; }
    void close() override { closed_ = true; }
    bool isClosed() const override { return closed_; }
    // A failed handler's request: 500 unless a reply was recorded already, then closed.
    void endFailedRequest() override {
        if (statuses.empty()) {
            sendInternalError();
        }
        close();
    }
    void readRequestBody(std::size_t, BodyHandler done) override { done({}, body); }
    std::string takeBufferedBytes() override { return std::move(buffered); }
    tls_socket_t releaseSocket() override { return {}; }
    bool holdsSocket() const override { return false; }

    // Runs what was posted to the request's own strand until the reply is finished (or the
    // generous limit passes); returns whether it is.
    bool runPosted() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (finished == 0 && std::chrono::steady_clock::now() < until) {
            ownContext_.restart();
            ownContext_.run_for(std::chrono::milliseconds(10));
        }
        return finished != 0;
    }

    std::string body;      // what readRequestBody delivers
    std::string buffered;  // what takeBufferedBytes delivers
    std::vector<int> statuses;
    std::string replyText;
    int finished = 0;
    int keepAliveChecks = 0;

  private:
    HeaderMap headers_;
    ServerContext* server_;
    bool closed_ = false;
    boost::asio::io_context ownContext_;
    strand_t ownStrand_{boost::asio::make_strand(ownContext_)};
};
