#pragma once

#include <memory>
#include <string>
#include <vector>

#include "frontend/RequestContext.h"

// A request without a connection for handler tests: the request fields are set directly,
// replies are recorded (status and the reply text as writeHead built it) instead of written.
// It needs a server only for the handlers that ask for one.
class FakeRequest : public RequestContext {
  public:
    explicit FakeRequest(std::string path, std::string method = "GET",
                         HTTPStreamingServer* server = nullptr)
        : server_(server) {
        method_ = std::move(method);
        path_ = std::move(path);
        requestLine_ = method_ + " " + path_ + " HTTP/1.1";
        clientAddress_ = "127.0.0.1";
    }

    HeaderMap& headers() override { return headers_; }
    HTTPStreamingServer& server() override { return *server_; }
    strand_t& strand() override { return server_->getStrand(); }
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
    void readRequestBody(std::size_t, BodyHandler done) override { done({}, body); }
    std::string takeBufferedBytes() override { return std::move(buffered); }
    tls_socket_t releaseSocket() override { return {}; }
    bool holdsSocket() const override { return false; }

    std::string body;      // what readRequestBody delivers
    std::string buffered;  // what takeBufferedBytes delivers
    std::vector<int> statuses;
    std::string replyText;
    int finished = 0;
    int keepAliveChecks = 0;

  private:
    HeaderMap headers_;
    HTTPStreamingServer* server_;
    bool closed_ = false;
};
