#include "foundation/TLSSocket.h"

#include "foundation/MemoryReturn.h"

namespace asio = boost::asio;

tls_socket_t::tls_socket_t(asio::io_context& ioContext, std::shared_ptr<asio::ssl::context> ctx,
                           bool useSsl)
    : context(std::move(ctx)), ssl(useSsl) {
    if (ssl) {
        tlsStream = std::make_unique<ssl_stream>(ioContext, *context);
    } else {
        socket = std::make_unique<tcp_socket>(ioContext);
    }
}

tls_socket_t::tls_socket_t(tcp_socket s, std::shared_ptr<asio::ssl::context> ctx)
    : context(std::move(ctx)), ssl(true) {
    tlsStream = std::make_unique<ssl_stream>(std::move(s), *context);
}

tls_socket_t::tls_socket_t(tcp_socket s, std::shared_ptr<asio::ssl::context> ctx, bool useSsl)
    : context(std::move(ctx)), ssl(useSsl) {
    if (ssl) {
        tlsStream = std::make_unique<ssl_stream>(std::move(s), *context);
    } else {
        socket = std::make_unique<tcp_socket>(std::move(s));
    }
}

tls_socket_t::tls_socket_t(asio::io_context& ioContext, std::shared_ptr<asio::ssl::context> ctx)
    : tls_socket_t(ioContext, std::move(ctx), true) {}

tls_socket_t& tls_socket_t::operator=(tls_socket_t&& other) noexcept {
    if (this != &other) {
        socket.reset();
        tlsStream.reset();
        context = std::move(other.context);
        tlsStream = std::move(other.tlsStream);
        socket = std::move(other.socket);
        ssl = other.ssl;
    }
    return *this;
}

tls_socket_t::~tls_socket_t() {
    // The plain socket, then the TLS stream, then the context the stream refers to.
    socket.reset();
    if (tlsStream) {
        tlsStream.reset();
        noteReleasedConnectionState();
    }
    context.reset();
}

asio::ip::tcp::endpoint tls_socket_t::remote_endpoint(boost::system::error_code& ec) const {
    if (!valid()) {
        ec = asio::error::not_connected;
        return {};
    }
    return lowest_layer().remote_endpoint(ec);
}

asio::ip::tcp::endpoint tls_socket_t::local_endpoint(boost::system::error_code& ec) const {
    if (!valid()) {
        ec = asio::error::not_connected;
        return {};
    }
    return lowest_layer().local_endpoint(ec);
}

void tls_socket_t::upgradeToTLS() {
    if (ssl || !socket) {
        return;
    }
    tlsStream = std::make_unique<ssl_stream>(std::move(*socket), *context);
    socket.reset();
    ssl = true;
}

void tls_socket_t::shutdownAndClose() {
    if (!is_open()) {
        return;
    }
    boost::system::error_code ignored;
    lowest_layer().shutdown(tcp_socket::shutdown_both, ignored);
    lowest_layer().close(ignored);
}

void tls_socket_t::close(boost::system::error_code& ec) {
    if (!valid()) {
        return;
    }
    lowest_layer().close(ec);
}

void tls_socket_t::shutdown(tcp_socket::shutdown_type how,
                            std::function<void(const boost::system::error_code&)> callback) {
    if (ssl) {
        tlsStream->async_shutdown([cb = std::move(callback)](const boost::system::error_code& ec) {
            if (cb) {
                cb(ec);
            }
        });
        return;
    }
    boost::system::error_code ec;
    socket->shutdown(how, ec);
    if (callback) {
        callback(ec);
    }
}
