#pragma once

#include <string>

#include <boost/beast/ssl.hpp>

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

    boost::beast::ssl_stream<boost::beast::tcp_stream> tlsStream_;
    std::string proxyReply_;
    bool shuttingDown_ = false;
};
