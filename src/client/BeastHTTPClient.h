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

#include "client/OutgoingRequest.h"
#include "foundation/AsioTypes.h"
#include "foundation/ConfigRecords.h"
#include "foundation/HeaderMap.h"

// One outgoing request with its whole reply: built with Beast, sent over plain TCP (this
// class) or TLS (BeastHTTPSClient), directly or through the configured HTTP proxy, read in
// full within one deadline and handed back as header block and body. One object carries
// exactly one request; only BeastHTTPFactory makes and starts them.
class BeastHTTPClient : public std::enable_shared_from_this<BeastHTTPClient> {
  public:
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

    // Writes the request on the given stream, reads the whole reply and delivers it. The
    // request goes out as the text made of it once: Beast's serializer instantiated for every
    // stream type cost the compiler more than the rest of the client.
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
    boost::asio::ip::tcp::socket stream_;
    ssl_context_ptr sslContext_;
    boost::beast::flat_buffer buffer_;
    // The request as written: head and body.
    std::string requestText_;
    // The CONNECT head for a TLS request through a proxy, as written.
    std::string connectRequest_;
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
    boost::asio::async_write(
        stream, boost::asio::buffer(requestText_),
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
