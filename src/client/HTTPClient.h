#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "client/ResponseFraming.h"
#include "foundation/AsioTypes.h"
#include "foundation/ChunkedBodyDecoder.h"
#include "foundation/HandlerMemory.h"
#include "foundation/HeaderMap.h"
#include "foundation/TLSSocket.h"

// One start() of an HTTPClient: what to fetch and who hears of it. A callback left empty is not
// called.
struct StreamingGetRequest {
    // A URL that does not parse (or names no host) is logged and ends the request like a
    // failed connection: onClose, later, on the strand.
    std::string url{};
    // The local address to connect from. The IPv4 any address means no wish; an any address
    // fits endpoints of either family.
    boost::asio::ip::tcp::endpoint bindEndpoint{boost::asio::ip::address_v4::any(), 0};
    // Added request fields; may be null.
    std::shared_ptr<const std::map<std::string, std::string>> extraHeaders{};
    std::function<void()> onHeaders{};
    std::function<void()> onClose{};
    // The bytes are valid only during the call.
    std::function<void(const uint8_t* data, std::size_t length)> onData{};
};

// Streaming GET: fetches one URL with a hand-built HTTP/1.0 request over TCP or TLS and hands
// the response over as it arrives: onHeaders once the head of a 200 answer is in (301 and 302
// are followed before, a relative Location resolved against the request's URL), onData for
// every piece of the body, onClose once the transfer ends for any other reason than stop(),
// also when it could not begin at all. Made for long pulls (relays, downloads into caches, the
// health probe, the benchmark's load connections).
//
// The body ends where the response head says: after its Content-Length, after its last chunk
// (handed over de-chunked, and the head's Transfer-Encoding left out of responseHeaders()), or,
// when it says neither, when the server closes the connection. The client then closes the
// connection itself (with its close_notify on TLS) and calls onClose, whatever the server does
// with the connection; bytes after the body are never handed over. A head that gives the
// body's length in contradicting or unreadable ways is refused: onClose without onHeaders. A
// body that ends short of its announced length or of its last chunk is logged with the URL and
// ends in onClose like any failure; owners that need the whole body compare what they received
// with the announced length.
//
// Lifetime: always owned through a shared pointer; every pending operation holds one, so the
// client lives as long as its last pending operation. An owner that gives a client up calls
// stop() and clearCallbacks(); no callback reaches it afterwards and no connection outlives
// the stop. After an end (onClose, or once stop() has run) start() may be called again on the
// same object.
//
// Threads: start(), clearCallbacks() and the accessors run on the strand given at
// construction, where every completion handler runs too; stop() may be called from any
// thread. Callbacks may call stop(), clearCallbacks() or start() on this client.
class HTTPClient : public std::enable_shared_from_this<HTTPClient> {
  public:
    using callback_t = std::function<void()>;
    // The bytes are valid only during the call.
    using data_callback_t = std::function<void(const uint8_t* data, std::size_t length)>;

    static constexpr std::chrono::steady_clock::duration defaultTimeout = std::chrono::seconds(15);
    static constexpr int defaultMaxRedirects = 10;
    // Status line and header block together; a peer sending more is not one we talk to.
    static constexpr std::size_t maxResponseHead = 16 * 1024;

    // sslContext: the client TLS context (peer verification, trusted roots); never null.
    // owner: held for the client's whole life and used for nothing else.
    HTTPClient(boost::asio::io_context& ioContext, strand_t* strand, ssl_context_ptr sslContext,
               std::shared_ptr<void> owner = nullptr);
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Begins the request and returns; every outcome arrives through the callbacks, never from
    // inside this call.
    void start(StreamingGetRequest request);

    // Ends the transfer without onClose: resolution, connect and reads in progress are
    // cancelled and the connection closed; then onStopped (may be empty) runs on the strand.
    // On a client whose request has already ended nothing happens and onStopped is dropped.
    void stop(callback_t onStopped);

    // Empties onHeaders, onClose and onData so that no late completion reaches the owner.
    void clearCallbacks();

    // Status code of the last status line (0 after start()) and the fields of the response
    // head, names in lower case; read them in onHeaders.
    int status() const { return status_; }
    const HeaderMap& responseHeaders() const { return responseHeaders_; }

    // Inactivity deadline of the requests started from now on (15 seconds by default).
    void setTimeout(std::chrono::steady_clock::duration timeout) { timeout_ = timeout; }
    // Redirects followed for one start() before the request ends with onClose (10 by default).
    void setMaxRedirects(int maxRedirects) { maxRedirects_ = maxRedirects; }

  private:
    struct Callbacks {
        callback_t onHeaders;
        callback_t onClose;
        data_callback_t onData;
    };

    bool beginHop(const std::string& url);
    void connectNext(uint64_t hop);
    bool bindFor(const boost::asio::ip::tcp::endpoint& remote);
    void onConnected(uint64_t hop, const boost::system::error_code& ec);
    void writeRequest(uint64_t hop);
    void readHead(uint64_t hop);
    void onHeadBytes(uint64_t hop);
    bool parseStatusLine(std::size_t lineLength);
    void redirect(uint64_t hop);
    void deliverHead(uint64_t hop, std::size_t headLength);
    void readBody(uint64_t hop);
    // Hands the body bytes among the n at data (decoded in place when chunked) to onData and
    // ends the request once the body is complete or its chunks are malformed. True while the
    // body goes on and this hop is live.
    bool takeBody(uint64_t hop, char* data, std::size_t n);
    bool bodyComplete() const;
    void armDeadline(uint64_t hop);
    void onDeadline(uint64_t hop);
    // Whether a completion of `hop` may go on: not when the hop is over, nor when the
    // operation failed (the request then ends here).
    bool proceed(uint64_t hop, const boost::system::error_code& ec);
    // Ends the request as a failure: close, then onClose once; a body cut short of the end its
    // head announced is logged with the URL first.
    void handleError();
    // Ends the request after the whole body: close with close_notify, then onClose once.
    void endOfBody();
    // False when already closed (or stopped). A connection whose exchange is complete ends
    // cleanly (close_notify on TLS); any other is cut.
    bool close(bool complete = false);
    void closeTransport(bool complete = false);
    bool live(uint64_t hop) const { return hop == hop_.load() && !closed_.load(); }

    template <typename Handler>
    auto onStrand(Handler&& handler) {
        return boost::asio::bind_executor(strand_, std::forward<Handler>(handler));
    }

    boost::asio::io_context& ioContext_;
    // A new one for every hop. Each socket operation's handler holds the socket it runs on:
    // a TLS operation still completing after its hop ended works on that stream's state.
    std::shared_ptr<tls_socket_t> socket_;
    strand_t strand_;
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point deadline_;
    HandlerMemory handlerMemory_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::ip::tcp::resolver::results_type endpoints_;
    boost::asio::ip::tcp::resolver::results_type::const_iterator nextEndpoint_;
    std::atomic<bool> closed_{false};
    // Numbers each request hop (every start and every redirect); a completion of an earlier
    // hop finds another number and does nothing.
    std::atomic<uint64_t> hop_{0};
    std::string responseBuffer_;
    std::string requestBuffer_;
    std::array<uint8_t, 4096> readBuffer_{};
    int status_ = 0;
    bool statusRead_ = false;
    HeaderMap responseHeaders_;
    // The body of the current hop: where it ends, the bytes handed over so far, the
    // de-chunker, and whether a body with a known end is being read (an end before it is
    // a short body).
    ResponseFraming framing_;
    uint64_t bodyBytes_ = 0;
    ChunkedBodyDecoder dechunker_;
    bool bodyOpen_ = false;
    std::shared_ptr<const Callbacks> callbacks_;
    std::shared_ptr<void> owner_;
    ssl_context_ptr sslContext_;
    bool tls_ = false;
    boost::asio::ip::tcp::endpoint bindEndpoint_{boost::asio::ip::address_v4::any(), 0};
    std::string url_;
    std::string logURL_;  // without user info and query
    std::string host_;
    std::string port_;
    std::shared_ptr<const HeaderMap> extraHeaders_;
    std::chrono::steady_clock::duration timeout_ = defaultTimeout;
    int maxRedirects_ = defaultMaxRedirects;
    int redirects_ = 0;
};

// The local endpoint to bind before connecting to `remote`, for the owner's wish: an any
// address stands for the any address of the remote's family, a particular address reaches
// only endpoints of its own family (nullopt otherwise). The unspecified address with port 0
// means: do not bind, let the system choose at connect time.
std::optional<boost::asio::ip::tcp::endpoint> localEndpointFor(
    const boost::asio::ip::tcp::endpoint& wish, const boost::asio::ip::tcp::endpoint& remote);
