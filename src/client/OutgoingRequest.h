#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "foundation/AsioTypes.h"
#include "foundation/HeaderMap.h"

// What a caller of the one-shot clients (webhooks, metadata forwarding) names, without Beast:
// the clients themselves are in BeastHTTPClient.h and BeastHTTPSClient.h.

struct ProxyConfig;

// Beast's http::verb codes of the two methods the clients send.
inline constexpr int kOutgoingGet = 2;
inline constexpr int kOutgoingPost = 4;

// One request of the one-shot clients and where its outcome goes. A field left out means GET,
// no parameters, no extra fields, no proxy, no callback.
struct OutgoingRequest {
    // "http" or "https" in any case, with a host. Its own query is sent with it.
    std::string url{};
    // A code of Beast's http::verb (BeastHTTPFactory::GET or POST): GET puts the parameters in
    // the query string (after the URL's own query), POST sends them as a form body; any other
    // method ends in onError.
    int method = kOutgoingGet;
    // Null counts as empty.
    std::shared_ptr<const HeaderMap> params{};
    // Extra fields; fields about the connection or the framing (Host, Connection,
    // Content-Length, ...) are never copied.
    std::shared_ptr<const HeaderMap> headers{};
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
    strand_t* strand = nullptr;
    // Trusted roots and peer verification of the TLS client; shared, never changed by a request.
    ssl_context_ptr sslContext{};
    // The whole request, from resolving to the last byte of the reply.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);
};
