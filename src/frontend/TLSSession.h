#pragma once

#include <atomic>
#include <memory>

#include <boost/asio.hpp>

#include "foundation/TLSSocket.h"
#include "frontend/HTTPStreamingServer.h"

// One accepted connection on a TLS listen socket while its server handshake runs. It hands the
// connection to an HTTPSessionFactory on success; a handshake that is not done by the deadline
// (5 s unless injected) is logged and closed.
class TLSSession : public std::enable_shared_from_this<TLSSession> {
  public:
    TLSSession(boost::asio::ip::tcp::socket socket, boost::asio::io_context& ioContext,
               ssl_context_ptr context, strand_t* strand, HTTPStreamingServer* server);
    ~TLSSession();

    void start();

  private:
    void handshake();
    void onHandshake(const boost::system::error_code& ec);
    void onHandshakeTimer(const boost::system::error_code& ec);
    void waitForDeadline();
    void close();

    tls_socket_t socket_;
    strand_t* strand_;
    boost::asio::steady_timer handshakeTimer_;
    ssl_context_ptr context_;
    HTTPStreamingServer* server_;
    std::atomic<bool> closed_{false};
};
