#pragma once

#include <functional>
#include <memory>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

// One connection's socket: a plain TCP socket or a TLS stream over TCP, with the TLS context it
// was built on. Every operation goes to whichever of the two is present; the underlying stream
// objects live on the heap, so moving a tls_socket_t never moves a stream with I/O in flight.
class tls_socket_t {
  public:
    using tcp_socket = boost::asio::ip::tcp::socket;
    using ssl_stream = boost::asio::ssl::stream<tcp_socket>;
    using executor_type = tcp_socket::executor_type;
    using lowest_layer_type = tcp_socket;

    tls_socket_t() = default;
    // A fresh, unconnected TLS stream or plain socket (outgoing connections).
    tls_socket_t(boost::asio::io_context& ioContext,
                 std::shared_ptr<boost::asio::ssl::context> context, bool ssl);
    // Always TLS: the given TCP socket becomes the lower layer of a new TLS stream.
    tls_socket_t(tcp_socket socket, std::shared_ptr<boost::asio::ssl::context> context);
    // TLS stream or plain socket taking over an accepted socket.
    tls_socket_t(tcp_socket socket, std::shared_ptr<boost::asio::ssl::context> context, bool ssl);
    // Always TLS, fresh and unconnected.
    tls_socket_t(boost::asio::io_context& ioContext,
                 std::shared_ptr<boost::asio::ssl::context> context);

    tls_socket_t(tls_socket_t&&) noexcept = default;
    tls_socket_t& operator=(tls_socket_t&& other) noexcept;
    tls_socket_t(const tls_socket_t&) = delete;
    tls_socket_t& operator=(const tls_socket_t&) = delete;
    ~tls_socket_t();

    // False for a moved-from or default-constructed object.
    bool valid() const { return socket != nullptr || tlsStream != nullptr; }
    bool isTLS() const { return ssl; }

    executor_type get_executor() { return lowest_layer().get_executor(); }
    tcp_socket& lowest_layer() { return ssl ? tlsStream->next_layer() : *socket; }
    const tcp_socket& lowest_layer() const { return ssl ? tlsStream->next_layer() : *socket; }
    ssl_stream& tls() { return *tlsStream; }

    bool is_open() const { return valid() && lowest_layer().is_open(); }
    boost::asio::ip::tcp::endpoint remote_endpoint(boost::system::error_code& ec) const;
    boost::asio::ip::tcp::endpoint local_endpoint(boost::system::error_code& ec) const;

    // A plain socket becomes the lower layer of a new TLS stream on the socket's context (a
    // connection whose TLS state is made once its first bytes arrive). No I/O may be pending.
    void upgradeToTLS();

    // Shuts the TCP connection down in both directions and closes it; errors are ignored.
    void shutdownAndClose();
    void close(boost::system::error_code& ec);

    // TLS: asynchronous TLS shutdown, then the callback. Plain: TCP shutdown in direction
    // `how` at once, then the callback with its result.
    void shutdown(tcp_socket::shutdown_type how,
                  std::function<void(const boost::system::error_code&)> callback);

    template <typename MutableBufferSequence, typename ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& b) {
                if (ssl) {
                    tlsStream->async_read_some(b, std::move(handler));
                } else {
                    socket->async_read_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    template <typename ConstBufferSequence, typename WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return boost::asio::async_initiate<WriteToken,
                                           void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& b) {
                if (ssl) {
                    tlsStream->async_write_some(b, std::move(handler));
                } else {
                    socket->async_write_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    std::shared_ptr<boost::asio::ssl::context> context;
    std::unique_ptr<ssl_stream> tlsStream;
    std::unique_ptr<tcp_socket> socket;
    bool ssl = false;
};
