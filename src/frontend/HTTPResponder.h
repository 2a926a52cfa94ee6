#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "foundation/AsioTypes.h"
#include "foundation/CustomHeadersConfig.h"
#include "foundation/HeaderMap.h"
#include "frontend/ResponseHead.h"

// Everything a response head depends on besides the handler's ResponseHead.
struct ResponseHeadContext {
    const CustomHeaderPolicy* policy = nullptr;
    std::string_view origin;  // the request's "origin", or "*"
    bool keepAlive = false;
    bool headRequest = false;  // a HEAD reply carries the head only (Content-Length stays)
};

// Replaces `out` with the response head (and body, unless headersOnly or a HEAD request).
void buildResponseHead(std::string& out, const ResponseHead& head, std::string_view body,
                       const ResponseHeadContext& context);

// The Access-Control lines of a head.
std::string buildCorsHeaders(const CustomHeaderPolicy& policy, std::string_view origin,
                             bool audioReply);

// Builds every response head of its owner and writes it on the owner's connection.
// The owner provides:
//   ServerContext* responderServer(); const std::string& responderPath() const;
//   tls_socket_t& responderSocket(); strand_t& responderStrand(); bool isHeadRequest() const;
//   void onResponderWriteError(const boost::system::error_code&);
//   shared_from_this().
template <typename Owner>
class HTTPResponder {
  public:
    // Stores the status and replaces the response text; nothing is sent.
    void writeHead(const ResponseHead& head, std::string_view body = {});

    // Writes the response text completely on the owner's connection (through its strand),
    // then calls the completion. On a write error the owner's onResponderWriteError runs
    // instead. The text must not change until the write completes.
    void send(std::function<void()> completion);
    // Takes `text` as the response text and sends it.
    void send(std::string text, std::function<void()> completion);

    CustomHeaderPolicy getCustomHeaders(const std::string& origin);

  protected:
    // The request's fields (lower-case names).
    HeaderMap& requestHeaders() { return requestHeaders_; }
    const HeaderMap& requestHeaders() const { return requestHeaders_; }
    // The head says "Keep-Alive" rather than "close".
    bool keepAlive() const { return keepAlive_; }
    void setKeepAlive(bool keep) { keepAlive_ = keep; }
    // The status of the last head written, for the access log.
    int status() const { return status_; }
    void setStatus(int newStatus) { status_ = newStatus; }
    const std::string& responseText() const { return responseText_; }
    // Frees the text of a reply that has gone out.
    void releaseResponseText() { std::string().swap(responseText_); }

  private:
    Owner& owner() { return static_cast<Owner&>(*this); }

    bool keepAlive_ = false;
    std::string responseText_;
    HeaderMap requestHeaders_;
    int status_ = 0;
};

// Member definitions need the complete owner types; they live in HTTPResponderImpl.h, included
// by the two owners' source files.
