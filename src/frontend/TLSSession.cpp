#include "frontend/TLSSession.h"

#include "frontend/FrontendTimeouts.h"
#include "frontend/HTTPSessionFactory.h"
#include "frontend/ServerContext.h"
#include "logger/Logger.h"

namespace asio = boost::asio;

TLSSession::TLSSession(asio::ip::tcp::socket socket, ServerContext* server)
    : socket_(std::move(socket), server->getDefaultContext(), false),
      strand_(&server->getStrand()),
      handshakeTimer_(server->getIoContext()),
      context_(server->getDefaultContext()),
      server_(server) {}

TLSSession::~TLSSession() {
    serverEntry_.leave();
    handshakeTimer_.cancel();
    // A socket not handed on is closed with the session.
    socket_.shutdownAndClose();
}

void TLSSession::start() {
    serverEntry_.join(server_->connections(), *this);
    handshakeTimer_.expires_at(saturatingDeadline(FrontendTimeouts::get().handshake));
    waitForDeadline();
    // The client's first bytes have usually arrived by the time its connection is accepted:
    // the handshake then starts at once, without a wait for readiness.
    boost::system::error_code availableError;
    if (socket_.lowest_layer().available(availableError) > 0 && !availableError) {
        startHandshake();
        return;
    }
    waitForFirstBytes();
}

void TLSSession::waitForFirstBytes() {
    socket_.lowest_layer().async_wait(
        asio::ip::tcp::socket::wait_read,
        asio::bind_executor(*strand_,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                                self->onFirstBytes(ec);
                            }));
}

void TLSSession::onFirstBytes(const boost::system::error_code& ec) {
    if (closed_.load()) {
        return;
    }
    boost::system::error_code availableError;
    if (ec || socket_.lowest_layer().available(availableError) == 0 || availableError) {
        // Readable without bytes: the client closed (or the connection failed). Nothing can
        // come of the connection: it goes at once.
        close();
        return;
    }
    startHandshake();
}

void TLSSession::startHandshake() {
    if (!socket_.upgradeToTLS()) {
        // No memory for the TLS state.
        close();
        return;
    }
    handshake();
}

void TLSSession::waitForDeadline() {
    handshakeTimer_.async_wait(asio::bind_executor(
        *strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
            self->onHandshakeTimer(ec);
        }));
}

void TLSSession::handshake() {
    socket_.async_handshake(asio::ssl::stream_base::server,
                            asio::bind_executor(*strand_, [self = shared_from_this()](
                                                              const boost::system::error_code& ec) {
                                self->onHandshake(ec);
                            }));
}

void TLSSession::onHandshake(const boost::system::error_code& ec) {
    if (closed_.load()) {
        return;
    }
    if (ec) {
        // The client left during the handshake, or the handshake failed (OpenSSL has sent its
        // alert): the descriptor and the TLS state go now, not at the deadline.
        close();
        return;
    }
    handshakeTimer_.cancel();
    serverEntry_.leave();
    auto factory = std::make_shared<HTTPSessionFactory>(std::move(socket_), server_,
                                                        server_->getClientContext());
    factory->start();
}

void TLSSession::onHandshakeTimer(const boost::system::error_code& ec) {
    if (ec) {
        return;
    }
    if (std::chrono::steady_clock::now() < handshakeTimer_.expiry()) {
        waitForDeadline();
        return;
    }
    if (socket_.valid()) {
        boost::system::error_code epError;
        auto endpoint = socket_.remote_endpoint(epError);
        if (!epError) {
            LOG(LogLevel::Warning, "TLS handshake timeout from {}:{}",
                endpoint.address().to_string(), endpoint.port());
        }
    }
    close();
}

void TLSSession::close() {
    if (closed_.exchange(true)) {
        return;
    }
    // The deadline's wait holds the session: cancelled, it lets the session (and its TLS
    // state) go as soon as the wait's handler has run.
    handshakeTimer_.cancel();
    serverEntry_.leave();
    socket_.shutdownAndClose();
}
