#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "foundation/ConfigRecords.h"
#include "stats/RealtimeStatsCollector.h"

class RequestHandlerTable;
class ServerConfig;

using strand_t = boost::asio::strand<boost::asio::io_context::executor_type>;
using ssl_context_ptr = std::shared_ptr<boost::asio::ssl::context>;

// Deadlines of the front end. They keep their defaults (15 s request, inactivity and
// URL-authentication webhook, 5 s TLS handshake) unless the environment sets
// ZORVIK_REQUEST_TIMEOUT_MS, ZORVIK_INACTIVITY_TIMEOUT_MS, ZORVIK_HANDSHAKE_TIMEOUT_MS or
// ZORVIK_WEBHOOK_TIMEOUT_MS; read once, at first use.
struct FrontendTimeouts {
    std::chrono::nanoseconds request;
    std::chrono::nanoseconds inactivity;
    std::chrono::nanoseconds handshake;
    std::chrono::nanoseconds webhook;
    static const FrontendTimeouts& get();
};

// A wait injected through the environment for tests: the variable's positive number of
// milliseconds, else the fallback.
std::chrono::nanoseconds timeoutFromEnv(const char* name, std::chrono::nanoseconds fallback);

// now + delta on the steady clock, saturating instead of overflowing.
std::chrono::steady_clock::time_point saturatingDeadline(std::chrono::nanoseconds delta);

// Replaces the context's certificate store with the system's trusted roots.
void addSystemRootCertificates(boost::asio::ssl::context& context);

// One acceptor for one listen socket on one worker io_context. Accepted connections go to an
// HTTPSessionFactory (plain) or through a TLSSession handshake first (TLS, certificate chosen by
// SNI), which routes each request through the handler table. Every connection object of this
// server runs on its strand.
class HTTPStreamingServer : public std::enable_shared_from_this<HTTPStreamingServer> {
  public:
    // Throws on an unusable bind address or a failed bind or listen. Without a handler table
    // every request is answered as if nothing were registered.
    HTTPStreamingServer(boost::asio::io_context& ioContext, const ListenSocketConfig& listenSocket,
                        std::shared_ptr<const ServerConfig> config,
                        std::shared_ptr<const RequestHandlerTable> handlers);
    virtual ~HTTPStreamingServer() = default;

    // The acceptors of one listen socket share its port (SO_REUSEPORT), which would let a
    // second server process of the same user bind it too and take a share of the
    // connections. Binding one socket without SO_REUSEPORT fails while any other socket
    // holds the port: called before the acceptors of a listen socket are made, it throws as a
    // failed bind does. The probe is closed again at once.
    static void checkPortAvailable(boost::asio::io_context& ioContext,
                                   const ListenSocketConfig& listenSocket);

    void startAccept();

    // Builds a server context from the files; throws std::runtime_error with a message.
    ssl_context_ptr createTLSContext(const std::string& dhParamsPath,
                                     const std::string& certificatePath,
                                     const std::string& privateKeyPath);
    static int serverNameCallback(SSL* ssl, int* alert, void* arg);

    ssl_context_ptr getClientContext() const { return clientContext_; }
    ssl_context_ptr getDefaultContext() const { return serverContext_; }

    boost::asio::io_context& getIoContext() { return ioContext_; }
    strand_t& getStrand() { return strand_; }
    const ListenSocketConfig& getListenSocket() const { return listenSocket_; }
    const ServerConfig& config() const { return *config_; }
    const RequestHandlerTable& handlers() const { return *handlers_; }
    int64_t getStartTime() const { return startTime_; }
    boost::asio::ip::tcp::endpoint localEndpoint() const;

    // The listening-time statistics of the calling worker thread (made on first use, on this
    // server's strand); null when no Redis server is configured. Call only from this server's
    // own thread: the collector lives as long as the thread.
    std::shared_ptr<RealtimeStatsCollector> realtimeStatsCollector() const;

  private:
    // The endpoint of the bind address text (IPv6, else IPv4); throws when it is neither.
    static boost::asio::ip::tcp::endpoint listenEndpoint(const ListenSocketConfig& listenSocket);
    // Opens for the endpoint's protocol with address reuse (and IPv6 only for an IPv6 one).
    static void openAcceptor(boost::asio::ip::tcp::acceptor& acceptor,
                             const boost::asio::ip::tcp::endpoint& endpoint);
    void setupTLS();
    void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void installServerNameCallback(boost::asio::ssl::context& context);

    boost::asio::io_context& ioContext_;
    boost::asio::ip::tcp::acceptor acceptor_;
    ssl_context_ptr clientContext_;
    ssl_context_ptr serverContext_;
    strand_t strand_;
    std::shared_ptr<const ServerConfig> config_;
    std::shared_ptr<const RequestHandlerTable> handlers_;
    ListenSocketConfig listenSocket_;
    std::map<std::string, ssl_context_ptr> vhostContexts_;
    RedisSettings redisSettings_;
    int64_t startTime_;
    // Accepting pauses briefly when the process runs out of descriptors or buffers.
    boost::asio::steady_timer acceptRetryTimer_;
    std::chrono::steady_clock::time_point lastAcceptErrorLog_{};
};
