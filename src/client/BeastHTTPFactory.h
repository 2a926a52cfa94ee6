#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/BeastHTTPClient.h"
#include "client/BeastHTTPSClient.h"

// Entry point of the server's own one-shot requests (webhooks, metadata forwarding): picks
// the plain or TLS client by the URL's scheme and starts it. Every outcome arrives through
// the callbacks, posted on the strand, never from inside request().
class BeastHTTPFactory {
  public:
    // The codes are those of Beast's http::verb.
    enum Method { GET = 2, POST = 4 };

    using strand_t = BeastHTTPClient::strand_t;
    using header_map_t = BeastHTTPClient::header_map_t;
    using callback_t = BeastHTTPClient::callback_t;
    using response_callback_t = BeastHTTPClient::response_callback_t;

    BeastHTTPFactory(boost::asio::io_context* ioContext, strand_t* strand,
                     std::shared_ptr<boost::asio::ssl::context> sslContext);

    // url: "http" or "https" in any case. method: GET (params as query string) or POST
    // (params as form body); any other code ends in onError. params: null counts as empty.
    // headers: extra fields (may be null); fields about the connection or the framing
    // (Host, Connection, Content-Length, ...) are never copied. keepAlive is never called,
    // only held until the request ends. Exactly one of onError and onResponse is called,
    // then all three are released. onResponse gets the status line and fields joined by
    // CR LF (no blank line) and the de-chunked body, whatever the status.
    void request(const std::string& url, int method, std::shared_ptr<const header_map_t> params,
                 std::shared_ptr<const header_map_t> headers, const ProxyConfig& proxy,
                 callback_t keepAlive, callback_t onError, response_callback_t onResponse);

    // The whole-request deadline of the clients made from now on (15 seconds by default).
    void setTimeout(std::chrono::steady_clock::duration timeout) { timeout_ = timeout; }

  private:
    boost::asio::io_context* ioContext_;
    strand_t* strand_;
    std::shared_ptr<boost::asio::ssl::context> sslContext_;
    std::chrono::steady_clock::duration timeout_ = BeastHTTPClient::defaultTimeout;
};
