#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "foundation/AsioTypes.h"
#include "foundation/ConfigRecords.h"
#include "frontend/ServerContext.h"

class RequestHandlerTable;
class ServerConfig;
class ServerTLSContexts;

// What the servers of one process share, besides their worker.
struct ServerSetup {
    std::shared_ptr<const ServerConfig> config;
    // Without a handler table every request is answered as if nothing were registered.
    std::shared_ptr<const RequestHandlerTable> handlers{};
    // The process's TLS server contexts; without them the server makes its own (as a test's
    // lone server does), whose sessions resume on it alone.
    std::shared_ptr<const ServerTLSContexts> tls{};
};

// One acceptor for one listen socket on one worker io_context. Accepted connections go to an
// HTTPSessionFactory (plain) or through a TLSSession handshake first (TLS, certificate chosen by
// SNI from the process's ServerTLSContexts), which routes each request through the handler
// table. Every connection object of this server runs on its strand.
//
// The acceptors of one listen socket on the several workers share one listening socket, each
// through a descriptor of its own (openListener, then the constructor that takes it). One
// socket per worker would need SO_REUSEPORT, which lets any process of the same user bind
// the port too and silently take a share of its connections; without it a second process is
// refused the port (at its bind, or at its listen when both bound at once).
class HTTPStreamingServer : public ServerContext,
                            public std::enable_shared_from_this<HTTPStreamingServer> {
  public:
    // Binds and listens on a socket of its own; throws on an unusable bind address or a
    // failed bind or listen.
    HTTPStreamingServer(boost::asio::io_context& ioContext, const ListenSocketConfig& listenSocket,
                        ServerSetup setup);
    // Accepts on the listening socket of `listener` (see openListener), through a duplicate
    // of its descriptor: `listener` may be closed afterwards.
    HTTPStreamingServer(boost::asio::io_context& ioContext, const ListenSocketConfig& listenSocket,
                        ServerSetup setup, boost::asio::ip::tcp::acceptor& listener);
    // A server with TLS contexts of its own.
    HTTPStreamingServer(boost::asio::io_context& ioContext, const ListenSocketConfig& listenSocket,
                        std::shared_ptr<const ServerConfig> config,
                        std::shared_ptr<const RequestHandlerTable> handlers);
    virtual ~HTTPStreamingServer();

    // A socket bound to the listen socket's address and port and listening, on ioContext;
    // throws on an unusable bind address ("Invalid bind address") or a failed bind or listen
    // (their message starts with "bind" or "listen").
    static boost::asio::ip::tcp::acceptor openListener(boost::asio::io_context& ioContext,
                                                       const ListenSocketConfig& listenSocket);

    void startAccept();
    // The server stops: the acceptor closes and every open connection is asked to end as it
    // ends in service (ServerConnections). Any thread; asked again, it asks the connections
    // opened since.
    void endConnections();
    // Connections of this server still open. Any thread.
    std::size_t openConnections() { return connections().size(); }

    boost::asio::ip::tcp::endpoint localEndpoint() const;

  private:
    // The endpoint of the bind address text (IPv6, else IPv4); throws when it is neither.
    static boost::asio::ip::tcp::endpoint listenEndpoint(const ListenSocketConfig& listenSocket);
    // Opens for the endpoint's protocol with address reuse (and IPv6 only for an IPv6 one).
    static void openAcceptor(boost::asio::ip::tcp::acceptor& acceptor,
                             const boost::asio::ip::tcp::endpoint& endpoint);
    // A listening socket this server accepts on alone.
    struct Listening {
        boost::asio::ip::tcp::acceptor acceptor;
    };
    HTTPStreamingServer(boost::asio::io_context& ioContext, const ListenSocketConfig& listenSocket,
                        ServerSetup setup, Listening listening);
    void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

    boost::asio::ip::tcp::acceptor acceptor_;
    // Holds the contexts' callbacks' argument for as long as the server accepts.
    std::shared_ptr<const ServerTLSContexts> tlsContexts_;
    // Accepting pauses briefly when the process runs out of descriptors or buffers.
    boost::asio::steady_timer acceptRetryTimer_;
    std::chrono::steady_clock::time_point lastAcceptErrorLog_{};
};
