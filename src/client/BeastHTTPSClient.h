#pragma once

#include <string>

#include "client/BeastHTTPClient.h"

// The TLS form of the one-shot request: HTTP/1.1 over TLS with the peer verified against the
// client context's trusted roots and the URL's host name; through a proxy the TLS session
// runs inside a CONNECT tunnel.
class BeastHTTPSClient : public BeastHTTPClient {
  public:
    explicit BeastHTTPSClient(const BeastHTTPClientSetup& setup);
    ~BeastHTTPSClient() override;

  protected:
    bool prepareTLS(const std::string& host) override;
    void connect(const boost::asio::ip::tcp::resolver::results_type& endpoints) override;
    void closeConnection() override;
    void cancelConnection() override;
    void endConnection() override;

  private:
    void openTunnel();
    void onTunnelReply(const boost::system::error_code& ec, std::size_t n);
    void handshake();
    // Defined in BeastHTTPSExchange.cpp.
    void exchangeOverTLS();

    // Asio's TLS stream straight on the socket: the request has its own deadline, so no
    // per-operation timeouts are needed below it.
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tlsStream_;
    // Bounds the wait for the server's close notification after a delivered reply.
    boost::asio::steady_timer shutdownTimer_;
    std::string proxyReply_;
    bool shuttingDown_ = false;
};
