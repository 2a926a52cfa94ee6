#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "foundation/AsioTypes.h"
#include "foundation/ConfigRecords.h"
#include "frontend/ServerContext.h"

class RequestHandlerTable;
class ServerConfig;

// One acceptor for one listen socket on one worker io_context. Accepted connections go to an
// HTTPSessionFactory (plain) or through a TLSSession handshake first (TLS, certificate chosen by
// SNI), which routes each request through the handler table. Every connection object of this
// server runs on its strand.
class HTTPStreamingServer : public ServerContext,
                            public std::enable_shared_from_this<HTTPStreamingServer> {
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

    boost::asio::ip::tcp::endpoint localEndpoint() const;

  private:
    // The endpoint of the bind address text (IPv6, else IPv4); throws when it is neither.
    static boost::asio::ip::tcp::endpoint listenEndpoint(const ListenSocketConfig& listenSocket);
    // Opens for the endpoint's protocol with address reuse (and IPv6 only for an IPv6 one).
    static void openAcceptor(boost::asio::ip::tcp::acceptor& acceptor,
                             const boost::asio::ip::tcp::endpoint& endpoint);
    void setupTLS();
    void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void installServerNameCallback(boost::asio::ssl::context& context);

    boost::asio::ip::tcp::acceptor acceptor_;
    std::map<std::string, ssl_context_ptr> vhostContexts_;
    // Accepting pauses briefly when the process runs out of descriptors or buffers.
    boost::asio::steady_timer acceptRetryTimer_;
    std::chrono::steady_clock::time_point lastAcceptErrorLog_{};
};
