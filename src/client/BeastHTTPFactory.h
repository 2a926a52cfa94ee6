#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "client/OutgoingRequest.h"
#include "foundation/AsioTypes.h"

// Entry point of the server's own one-shot requests (webhooks, metadata forwarding): picks
// the plain or TLS client by the URL's scheme and starts it. Every outcome arrives through
// the callbacks, posted on the strand, never from inside request().
class BeastHTTPFactory {
  public:
    // The codes are those of Beast's http::verb.
    enum Method { GET = kOutgoingGet, POST = kOutgoingPost };

    using callback_t = std::function<void()>;
    using response_callback_t =
        std::function<void(const std::string& headerBlock, const std::string& body)>;

    BeastHTTPFactory(boost::asio::io_context* ioContext, strand_t* strand,
                     ssl_context_ptr sslContext);

    // Exactly one of onError and onResponse is called, then the three callbacks are released.
    void request(OutgoingRequest outgoing);

    // The whole-request deadline of the clients made from now on (15 seconds by default).
    void setTimeout(std::chrono::steady_clock::duration timeout) { client_.timeout = timeout; }

  private:
    BeastHTTPClientSetup client_;
};
