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

    // Exactly one of onError and onResponse is called, then the three callbacks are released.
    void request(OutgoingRequest outgoing);

    // The whole-request deadline of the clients made from now on (15 seconds by default).
    void setTimeout(std::chrono::steady_clock::duration timeout) { client_.timeout = timeout; }

  private:
    BeastHTTPClientSetup client_;
};
