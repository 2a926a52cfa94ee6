#pragma once

#include <atomic>
#include <memory>

#include <boost/asio.hpp>

#include "foundation/AsioTypes.h"
#include "foundation/TLSSocket.h"
#include "frontend/ServerConnections.h"

class ServerContext;

// One accepted connection on a TLS listen socket while its server handshake runs. It hands the
// connection to an HTTPSessionFactory on success; a handshake that is not done by the deadline
// (5 s unless injected) is logged and closed.
//
// The TLS state is made only when the client's first bytes arrive: a connection that sends
// nothing costs its socket and a timer. One that closes (before or during the handshake) or
// whose handshake fails is closed at once, so that abandoned handshakes hold nothing until
// the deadline.
//
// A stopping server closes it at once: nothing can be ended more gently before the handshake.
//
// Threads: every step runs on the server's strand; closed_ makes the close happen once.
class TLSSession final : public std::enable_shared_from_this<TLSSession>, public ShutdownTarget {
  public:
    // Runs on the server's worker context and strand with the server's own TLS context.
    TLSSession(boost::asio::ip::tcp::socket socket, ServerContext* server);
    ~TLSSession();

    void start();
    void endAtShutdown() override { close(); }

  private:
    void waitForFirstBytes();
    void onFirstBytes(const boost::system::error_code& ec);
    // Makes the TLS state and starts the handshake (the client's first bytes are there).
    void startHandshake();
    void handshake();
    void onHandshake(const boost::system::error_code& ec);
    void onHandshakeTimer(const boost::system::error_code& ec);
    void waitForDeadline();
    void close();

    tls_socket_t socket_;  // plain until the first bytes arrive, then TLS
    strand_t* strand_;
    boost::asio::steady_timer handshakeTimer_;
    ssl_context_ptr context_;
    ServerContext* server_;
    std::atomic<bool> closed_{false};
    // In the server's list until the connection closes or goes on to a request reader.
    ServerConnections::Entry serverEntry_;
};
