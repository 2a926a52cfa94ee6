#include "frontend/HTTPStreamingServer.h"

#include <stdexcept>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

HTTPStreamingServer::HTTPStreamingServer(asio::io_context& ioContext,
                                         const ListenSocketConfig& listenSocket,
                                         SourceSessionMap* sourceSessions,
                                         ListenerRegistry* listenerRegistry)
    : ioContext_(ioContext),
      acceptor_(ioContext),
      listenSocket_(listenSocket),
      sourceSessions_(sourceSessions),
      listenerRegistry_(listenerRegistry) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(listenSocket.bindAddress, ec);
    if (ec) {
        throw std::runtime_error("Invalid bind address " + listenSocket.bindAddress);
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(listenSocket.port));
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // One acceptor per worker binds the same port.
    acceptor_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    if (address.is_v6()) {
        acceptor_.set_option(asio::ip::v6_only(true));
    }
    acceptor_.bind(endpoint, ec);
    if (ec) {
        throw std::runtime_error("bind: " + ec.message());
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("listen: " + ec.message());
    }
}

void HTTPStreamingServer::startAccept() {
    acceptor_.async_accept(
        [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
            self->onAccept(ec, std::move(socket));
        });
}

void HTTPStreamingServer::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) {
        return;
    }
    // Until the request reader exists, connections are accepted and closed.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    startAccept();
}

void HTTPStreamingServer::updatePersistentRelays() {}
