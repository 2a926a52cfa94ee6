#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "foundation/ConfigRecords.h"

// One request of the one-shot clients and where its outcome goes. A field left out means GET,
// no parameters, no extra fields, no proxy, no callback.
struct OutgoingRequest {
    // "http" or "https" in any case, with a host. Its own query is sent with it.
    std::string url{};
    // A code of Beast's http::verb: GET puts the parameters in the query string (after the
    // URL's own query), POST sends them as a form body; any other method ends in onError.
    int method = static_cast<int>(boost::beast::http::verb::get);
    // Null counts as empty.
    std::shared_ptr<const std::map<std::string, std::string>> params{};
    // Extra fields; fields about the connection or the framing (Host, Connection,
    // Content-Length, ...) are never copied.
    std::shared_ptr<const std::map<std::string, std::string>> headers{};
    // Read only during the call that starts the request; null connects directly.
    const ProxyConfig* proxy = nullptr;
    // Never called, only held until the request ends: it keeps the caller's objects alive.
    std::function<void()> keepAlive{};
    std::function<void()> onError{};
    // The status line and fields joined by CR LF (no blank line), and the de-chunked body,
    // whatever the status.
    std::function<void(const std::string& headerBlock, const std::string& body)> onResponse{};
};

// What every one-shot client is made with.
struct BeastHTTPClientSetup {
    boost::asio::io_context* ioContext = nullptr;
    // The client runs its handlers on a copy of it; every callback arrives there.
    boost::asio::strand<boost::asio::io_context::executor_type>* strand = nullptr;
    // Trusted roots and peer verification of the TLS client; shared, never changed by a request.
    std::shared_ptr<boost::asio::ssl::context> sslContext{};
    // The whole request, from resolving to the last byte of the reply.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);
};

// One outgoing request with its whole reply: built with Beast, sent over plain TCP (this
// class) or TLS (BeastHTTPSClient), directly or through the configured HTTP proxy, read in
// full within one deadline and handed back as header block and body. One object carries
// exactly one request; only BeastHTTPFactory makes and starts them.
class BeastHTTPClient : public std::enable_shared_from_this<BeastHTTPClient> {
  public:
    using strand_t = boost::asio::strand<boost::asio::io_context::executor_type>;
    using header_map_t = std::map<std::string, std::string>;
    using callback_t = std::function<void()>;
    using response_callback_t =
        std::function<void(const std::string& headerBlock, const std::string& body)>;

    explicit BeastHTTPClient(const BeastHTTPClientSetup& setup);
    virtual ~BeastHTTPClient();
    BeastHTTPClient(const BeastHTTPClient&) = delete;
    BeastHTTPClient& operator=(const BeastHTTPClient&) = delete;

    // Starts the request and returns at once; exactly one of onError and onResponse follows
    // (never from inside this call), after which all three callbacks are released.
    void request(OutgoingRequest outgoing);

  protected:
    BeastHTTPClient(const BeastHTTPClientSetup& setup, bool https);

    // Transport steps that differ between plain TCP and TLS.
    virtual bool prepareTLS(const std::string& host);
    virtual void connect(const boost::asio::ip::tcp::resolver::results_type& endpoints);
    virtual void closeConnection();
    virtual void cancelConnection();
    virtual void endConnection();

    // Writes the request on the given stream, reads the whole reply and delivers it.
    template <class Stream>
    void exchange(Stream& stream, const char* readErrorText);

    void fail(const char* what, const boost::system::error_code& ec);
    void fail(const char* what, const std::string& message);
    // An end before any I/O: the error callback is posted so that it never runs inside
    // the caller's request().
    void failLater();
    void finish();

    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::io_context* ioContext_;
    strand_t strand_;
    boost::beast::tcp_stream stream_;
    std::shared_ptr<boost::asio::ssl::context> sslContext_;
    boost::beast::flat_buffer buffer_;
    boost::beast::http::request<boost::beast::http::string_body> request_;
    boost::beast::http::request<boost::beast::http::empty_body> connectRequest_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
    callback_t keepAlive_;
    callback_t onError_;
    response_callback_t onResponse_;
    bool https_;
    bool finished_ = false;
    bool tunnel_ = false;
    boost::asio::steady_timer deadline_;
    std::chrono::steady_clock::duration timeout_;
    std::string url_;  // as shown in logs: no user info, no query

  private:
    bool buildRequest(const OutgoingRequest& outgoing, std::string& connectHost,
                      std::string& connectPort);
    void onResolved(const boost::system::error_code& ec,
                    const boost::asio::ip::tcp::resolver::results_type& results);
    void checkDeadline(const boost::system::error_code& ec);
    void deliver(const boost::system::error_code& ec, const char* readErrorText);
};

template <class Stream>
void BeastHTTPClient::exchange(Stream& stream, const char* readErrorText) {
    namespace http = boost::beast::http;
    http::async_write(
        stream, request_,
        [self = shared_from_this(), &stream, readErrorText](const boost::system::error_code& ec,
                                                            std::size_t) {
            if (self->finished_) {
                return;
            }
            if (ec) {
                self->fail("write", ec);
                return;
            }
            self->parser_.emplace();
            http::async_read(
                stream, self->buffer_, *self->parser_,
                [self, readErrorText](const boost::system::error_code& readEc, std::size_t) {
                    self->deliver(readEc, readErrorText);
                });
        });
}
