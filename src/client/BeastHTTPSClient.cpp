/*
 * Supplies the TLS transport for the one-shot request: it sets SNI and host-name verification,
 * connects, and, through a proxy, opens a CONNECT tunnel and checks its reply before the
 * handshake. After the handshake, the request and reply go through the base class's exchange().
 * The base class's virtual hooks are overridden so that an end of the request closes or cancels
 * the TCP layer under the TLS stream, and so that a delivered reply ends with a bounded close
 * notification.
 */
#include "client/BeastHTTPSClient.h"

#include <algorithm>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/algorithm/string.hpp>

#include "logger/Logger.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

namespace {

// A proxy's reply to CONNECT is a head only; more than this is not a proxy we talk to.
constexpr std::size_t maxProxyReply = 8192;

}  // namespace

BeastHTTPSClient::BeastHTTPSClient(const BeastHTTPClientSetup& setup)
    : BeastHTTPClient(setup, true),
      tlsStream_(*setup.strand, *setup.sslContext),
      shutdownTimer_(*setup.strand) {}

BeastHTTPSClient::~BeastHTTPSClient() = default;

bool BeastHTTPSClient::prepareTLS(const std::string& host) {
    // The SNI name is set on this connection's own SSL object. On failure, the OpenSSL error queue
    // supplies the reason for the log.
    if (SSL_set_tlsext_host_name(tlsStream_.native_handle(), host.c_str()) != 1) {
        error_code ec(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
        LOG(LogLevel::Error, "Failed to set SNI: {}", ec.message());
        return false;
    }
    // Host name checking is a property of this connection only; the shared context is
    // never changed by a request.
    tlsStream_.set_verify_callback(asio::ssl::host_name_verification(host));
    return true;
}

void BeastHTTPSClient::connect(const tcp::resolver::results_type& endpoints) {
    // shared_from_this() yields the base type; the cast lets the handlers reach the TLS members.
    auto self = std::static_pointer_cast<BeastHTTPSClient>(shared_from_this());
    asio::async_connect(
        tlsStream_.next_layer(), endpoints, [self](const error_code& ec, const tcp::endpoint&) {
            if (self->finished_) {
                return;
            }
            if (ec) {
                // With a tunnel, the endpoint just reached is the proxy, so the failure is logged
                // as the proxy's.
                if (self->tunnel_) {
                    LOG(LogLevel::Error, "HTTP proxy connection failed: {}", ec.message());
                    self->fail("proxy_connect", ec);
                } else {
                    self->fail("connect", ec);
                }
                return;
            }
            if (self->tunnel_) {
                self->openTunnel();
            } else {
                self->handshake();
            }
        });
}

void BeastHTTPSClient::openTunnel() {
    auto self = std::static_pointer_cast<BeastHTTPSClient>(shared_from_this());
    error_code ignored;
    // The CONNECT head is raw bytes on the TCP layer, sent before any TLS.
    tlsStream_.next_layer().set_option(tcp::no_delay(true), ignored);
    asio::async_write(tlsStream_.next_layer(), asio::buffer(connectRequest_),
                      [self](const error_code& ec, std::size_t) {
                          if (self->finished_) {
                              return;
                          }
                          if (ec) {
                              self->fail("write", ec);
                              return;
                          }
                          // The read stops at the blank line. A reply of more than maxProxyReply
                          // bytes without one ends in an error that goes to onTunnelReply().
                          asio::async_read_until(
                              self->tlsStream_.next_layer(),
                              asio::dynamic_buffer(self->proxyReply_, maxProxyReply), "\r\n\r\n",
                              [self](const error_code& readEc, std::size_t n) {
                                  self->onTunnelReply(readEc, n);
                              });
                      });
}

void BeastHTTPSClient::onTunnelReply(const error_code& ec, std::size_t n) {
    if (finished_) {
        return;
    }
    if (ec) {
        fail("read", ec);
        return;
    }
    // n counts up to and including the blank line, so the reply holds the head only. Bytes read
    // past it stay in proxyReply_.
    const std::string reply = proxyReply_.substr(0, n);
    std::vector<std::string> parts;
    boost::split(parts, reply, boost::is_any_of(" "));
    // "HTTP/1.1 200 Connection established\r\n\r\n" splits into "HTTP/1.1", "200" and the rest.
    // "HTTP/1.1 200\r\n\r\n" gives only two parts and is refused as malformed.
    if (parts.size() < 3) {
        LOG(LogLevel::Error, "Malformed HTTP proxy server response received: {}",
            escapeLogValue(reply));
        fail("proxy_read", std::string("malformed reply"));
        return;
    }
    if (parts[1] != "200") {
        LOG(LogLevel::Error, "Bad HTTP proxy server response: {} {} {}", escapeLogValue(parts[0]),
            escapeLogValue(parts[1]), escapeLogValue(parts[2]));
        fail("proxy_read", std::string("tunnel refused"));
        return;
    }
    // The server speaks first only after our handshake, so nothing may follow the
    // proxy's reply; bytes that did would otherwise be taken as part of the TLS session.
    if (proxyReply_.size() > n) {
        LOG(LogLevel::Error, "Malformed HTTP proxy server response received: {}",
            escapeLogValue(proxyReply_));
        fail("proxy_read", std::string("data after the tunnel reply"));
        return;
    }
    // The buffer is emptied before the handshake, since the TLS stream reads the socket directly
    // from here on.
    proxyReply_.clear();
    handshake();
}

void BeastHTTPSClient::handshake() {
    auto self = std::static_pointer_cast<BeastHTTPSClient>(shared_from_this());
    error_code ignored;
    // Set here as well, because a direct connection skips openTunnel().
    tlsStream_.next_layer().set_option(tcp::no_delay(true), ignored);
    tlsStream_.async_handshake(asio::ssl::stream_base::client, [self](const error_code& ec) {
        if (self->finished_) {
            return;
        }
        if (ec) {
            self->fail("handshake", ec);
            return;
        }
        self->exchangeOverTLS();
    });
}

void BeastHTTPSClient::endConnection() {
    // Send our close notification, but do not wait long for the peer's: a server that keeps
    // the connection open must not hold this request object.
    auto self = std::static_pointer_cast<BeastHTTPSClient>(shared_from_this());
    shuttingDown_ = true;
    shutdownTimer_.expires_after(
        std::min<std::chrono::steady_clock::duration>(timeout_, std::chrono::seconds(2)));
    shutdownTimer_.async_wait([self](const error_code& ec) {
        // Only a real expiry closes the socket. That close makes the pending shutdown complete,
        // and its handler then runs its usual cleanup.
        if (ec != asio::error::operation_aborted) {
            error_code ignored;
            self->tlsStream_.next_layer().close(ignored);
        }
    });
    tlsStream_.async_shutdown([self](const error_code&) {
        error_code ignored;
        // Whichever way the shutdown ends, the socket is closed and the timer is stopped. Both
        // handlers hold the object until they have run.
        self->tlsStream_.next_layer().close(ignored);
        self->shutdownTimer_.cancel();
    });
}

void BeastHTTPSClient::closeConnection() {
    error_code ignored;
    // Closing the TCP layer ends any pending TLS operation on it with an error.
    tlsStream_.next_layer().close(ignored);
}

void BeastHTTPSClient::cancelConnection() {
    // After a delivered reply the close notification is under way; it ends by itself.
    if (shuttingDown_) {
        // deliver() calls endConnection() and then finish(); without this check, the cancel in
        // finish() would abort the close notification that has just started.
        return;
    }
    error_code ignored;
    tlsStream_.next_layer().cancel(ignored);
}
