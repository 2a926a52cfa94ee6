#include "foundation/TLSSocket.h"

#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "foundation/MemoryReturn.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace tls_detail {

namespace {

// Plaintext of one full record: a block this long is encrypted where it lies.
constexpr std::size_t kRecordPayload = 16384;

Connection& connectionOf(BIO* bio) {
    return *static_cast<Connection*>(BIO_get_data(bio));
}

bool retryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The BIO between OpenSSL and the descriptor. The descriptor is taken from the socket at every
// call, so a closed socket is never written through a number the system has handed out again;
// MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE.
int bioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    Connection& connection = connectionOf(bio);
    const ssize_t n = ::send(connection.socket.native_handle(), data,
                             static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) {
        return static_cast<int>(n);
    }
    connection.ioErrno = errno;
    if (retryable(connection.ioErrno)) {
        connection.ioErrno = 0;
        BIO_set_retry_write(bio);
    }
    return -1;
}

int bioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    Connection& connection = connectionOf(bio);
    const ssize_t n =
        ::recv(connection.socket.native_handle(), data, static_cast<std::size_t>(length), 0);
    if (n >= 0) {
        return static_cast<int>(n);  // 0: the peer closed its side
    }
    connection.ioErrno = errno;
    if (retryable(connection.ioErrno)) {
        connection.ioErrno = 0;
        BIO_set_retry_read(bio);
    }
    return -1;
}

int bioPuts(BIO* bio, const char* text) {
    return bioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long bioControl(BIO*, int command, long, void*) {
    // Nothing is buffered here: a flush has nothing to do, and nothing is pending.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO*) {
    // The socket belongs to the Connection, which closes it.
    return 1;
}

const BIO_METHOD* socketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zorvik socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_puts(m, bioPuts);
            BIO_meth_set_ctrl(m, bioControl);
            BIO_meth_set_create(m, bioCreate);
            BIO_meth_set_destroy(m, bioDestroy);
        }
        return m;
    }();
    return method;
}

error_code libraryError(unsigned long code) {
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

// The error OpenSSL queued for a failed call, or a plain fault when it queued none.
error_code libraryErrorOrFault() {
    const unsigned long code = ERR_get_error();
    return code != 0 ? libraryError(code) : error_code(asio::error::fault);
}

// The outcome of an OpenSSL call that did not succeed.
Attempt outcome(Connection& connection, int result) {
    const int error = SSL_get_error(connection.ssl, result);
    Attempt attempt;
    switch (error) {
        case SSL_ERROR_WANT_READ:
            attempt.wait = Wait::Readable;
            break;
        case SSL_ERROR_WANT_WRITE:
            attempt.wait = Wait::Writable;
            break;
        case SSL_ERROR_ZERO_RETURN:
            // The peer's close_notify.
            attempt.ec = asio::error::eof;
            break;
        case SSL_ERROR_SYSCALL: {
            const unsigned long code = ERR_get_error();
            if (code != 0) {
                attempt.ec = libraryError(code);
            } else if (connection.ioErrno != 0) {
                attempt.ec = error_code(connection.ioErrno, asio::error::get_system_category());
            } else {
                // The peer closed the connection without a close_notify.
                attempt.ec = asio::ssl::error::stream_truncated;
            }
            break;
        }
        default:
            attempt.ec = libraryErrorOrFault();
            break;
    }
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) {
        connection.failed = true;
    }
    // What else the call queued must not be read as the outcome of another connection's call.
    ERR_clear_error();
    return attempt;
}

// A connection handed over to a lingering close is not looked at further: the close frees
// OpenSSL's state on its own strand.
bool usable(const Connection& connection) {
    return !connection.handedOver && connection.ssl != nullptr && connection.socket.is_open();
}

// OpenSSL reads the outcome of a call from the thread's error queue, which must be empty
// before the call. Failed calls empty it themselves (outcome), so it seldom holds anything.
void beginCall(Connection& connection) {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
    connection.ioErrno = 0;
}

}  // namespace

Connection::~Connection() {
    releaseTLSState(*this);
}

void releaseTLSState(Connection& connection) {
    if (connection.ssl != nullptr) {
        SSL_free(connection.ssl);
        connection.ssl = nullptr;
        noteReleasedConnectionState();
    }
}

Attempt attemptHandshake(Connection& connection) {
    if (!usable(connection)) {
        return {.ec = asio::error::bad_descriptor};
    }
    beginCall(connection);
    const int result = SSL_do_handshake(connection.ssl);
    if (result == 1) {
        // The handshake's own buffers are freed now: between the connection's lasting state,
        // they leave holes that a wave of handshakes would otherwise keep resident.
        noteReleasedConnectionState();
        return {};
    }
    return outcome(connection, result);
}

Attempt attemptRead(Connection& connection, asio::mutable_buffer buffer) {
    if (!usable(connection)) {
        return {.ec = asio::error::bad_descriptor};
    }
    if (buffer.size() == 0) {
        return {};
    }
    beginCall(connection);
    std::size_t n = 0;
    const int result = SSL_read_ex(connection.ssl, buffer.data(), buffer.size(), &n);
    if (result == 1) {
        return {.bytes = n};
    }
    return outcome(connection, result);
}

Attempt attemptWrite(Connection& connection, std::span<const asio::const_buffer> blocks) {
    if (!usable(connection)) {
        return {.ec = asio::error::bad_descriptor};
    }
    // Small blocks (a title block, the short end of an audio block) are packed here so that
    // they travel in one record and one send, not one each. The same blocks pack to the same
    // bytes again when a write is retried, which OpenSSL requires of a retry.
    alignas(64) static thread_local unsigned char packed[kRecordPayload];

    std::size_t index = 0;
    std::size_t offset = 0;  // into blocks[index]
    std::size_t left = 0;
    for (const auto& block : blocks) {
        left += block.size();
    }
    std::size_t written = 0;
    while (left > 0) {
        while (blocks[index].size() == offset) {
            ++index;
            offset = 0;
        }
        const auto* first = static_cast<const unsigned char*>(blocks[index].data()) + offset;
        const std::size_t firstLength = blocks[index].size() - offset;
        const void* piece = first;
        std::size_t pieceLength = firstLength;
        if (firstLength < kRecordPayload && firstLength < left) {
            pieceLength = 0;
            std::size_t i = index;
            std::size_t from = offset;
            while (pieceLength < kRecordPayload && i < blocks.size()) {
                const std::size_t take =
                    std::min(blocks[i].size() - from, kRecordPayload - pieceLength);
                std::memcpy(packed + pieceLength,
                            static_cast<const unsigned char*>(blocks[i].data()) + from, take);
                pieceLength += take;
                from += take;
                if (from == blocks[i].size()) {
                    ++i;
                    from = 0;
                }
            }
            piece = packed;
        }
        beginCall(connection);
        std::size_t n = 0;
        const int result = SSL_write_ex(connection.ssl, piece, pieceLength, &n);
        connection.writePending = result != 1 && SSL_want_write(connection.ssl);
        if (result != 1) {
            Attempt attempt = outcome(connection, result);
            if (written > 0) {
                // What went out is reported; the wait or the error comes with the next call.
                return {.bytes = written};
            }
            return attempt;
        }
        written += n;
        left -= n;
        while (n > 0) {
            const std::size_t take = std::min(n, blocks[index].size() - offset);
            offset += take;
            n -= take;
            if (offset == blocks[index].size() && n > 0) {
                ++index;
                offset = 0;
            }
        }
    }
    return {.bytes = written};
}

bool mayCloseNotify(const Connection& connection) {
    return usable(connection) && !connection.failed && !connection.writePending &&
           SSL_is_init_finished(connection.ssl) &&
           (SSL_get_shutdown(connection.ssl) & SSL_SENT_SHUTDOWN) == 0;
}

Attempt attemptCloseNotify(Connection& connection) {
    // Also on a connection handed over to the flush, which calls this alone.
    if (connection.ssl == nullptr || !connection.socket.is_open()) {
        return {.ec = asio::error::bad_descriptor};
    }
    beginCall(connection);
    // 0: ours is out and the peer's has not come; 1: both. Neither is waited for further.
    const int result = SSL_shutdown(connection.ssl);
    if (result >= 0) {
        return {};
    }
    return outcome(connection, result);
}

}  // namespace tls_detail

tls_socket_t::tls_socket_t(asio::io_context& ioContext, std::shared_ptr<asio::ssl::context> ctx,
                           bool useSsl)
    : context_(std::move(ctx)),
      connection_(std::make_shared<tls_detail::Connection>(tcp_socket(ioContext))) {
    if (useSsl && !makeTLSState()) {
        throw std::bad_alloc();
    }
}

tls_socket_t::tls_socket_t(tcp_socket s, std::shared_ptr<asio::ssl::context> ctx)
    : tls_socket_t(std::move(s), std::move(ctx), true) {}

tls_socket_t::tls_socket_t(tcp_socket s, std::shared_ptr<asio::ssl::context> ctx, bool useSsl)
    : context_(std::move(ctx)),
      connection_(std::make_shared<tls_detail::Connection>(std::move(s))) {
    if (useSsl && !makeTLSState()) {
        throw std::bad_alloc();
    }
}

tls_socket_t::tls_socket_t(asio::io_context& ioContext, std::shared_ptr<asio::ssl::context> ctx)
    : tls_socket_t(ioContext, std::move(ctx), true) {}

tls_socket_t& tls_socket_t::operator=(tls_socket_t&& other) noexcept {
    if (this != &other) {
        connection_.reset();
        context_ = std::move(other.context_);
        connection_ = std::move(other.connection_);
        ssl_ = other.ssl_;
    }
    return *this;
}

tls_socket_t::~tls_socket_t() {
    // The connection (its TLS state, then the socket), then the context the state refers to.
    connection_.reset();
    context_.reset();
}

bool tls_socket_t::makeTLSState() {
    const BIO_METHOD* method = tls_detail::socketMethod();
    if (!context_ || method == nullptr) {
        return false;
    }
    SSL* ssl = SSL_new(context_->native_handle());
    if (ssl == nullptr) {
        ERR_clear_error();
        return false;
    }
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        SSL_free(ssl);
        ERR_clear_error();
        return false;
    }
    BIO_set_data(bio, connection_.get());
    SSL_set_bio(ssl, bio, bio);
    // Partial writes report each record as it goes; a write that has to wait may be retried
    // from another address holding the same bytes; record buffers exist only while a record
    // is being read or written.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
    connection_->ssl = ssl;
    ssl_ = true;
    return true;
}

void tls_socket_t::prepareHandshake(handshake_type type) {
    if (connection_->ssl == nullptr) {
        return;
    }
    if (type == asio::ssl::stream_base::server) {
        SSL_set_accept_state(connection_->ssl);
    } else {
        SSL_set_connect_state(connection_->ssl);
    }
    // OpenSSL calls the descriptor itself and must never block on it. A socket that waited
    // for readiness already is non-blocking: asking again would cost a system call.
    if (!connection_->socket.native_non_blocking()) {
        error_code ignored;
        connection_->socket.native_non_blocking(true, ignored);
    }
}

asio::ip::tcp::endpoint tls_socket_t::remote_endpoint(error_code& ec) const {
    if (!valid()) {
        ec = asio::error::not_connected;
        return {};
    }
    return lowest_layer().remote_endpoint(ec);
}

asio::ip::tcp::endpoint tls_socket_t::local_endpoint(error_code& ec) const {
    if (!valid()) {
        ec = asio::error::not_connected;
        return {};
    }
    return lowest_layer().local_endpoint(ec);
}

bool tls_socket_t::upgradeToTLS() {
    if (ssl_ || !connection_) {
        return ssl_;
    }
    return makeTLSState();
}

error_code tls_socket_t::setPeerHostName(const std::string& host) {
    SSL* ssl = connection_ ? connection_->ssl : nullptr;
    if (ssl == nullptr) {
        return asio::error::invalid_argument;
    }
    ERR_clear_error();
    error_code ec;
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        ec = tls_detail::libraryErrorOrFault();
    }
    // The certificate must name the host: an address literal is checked against the
    // certificate's addresses, any other name against its DNS names.
    error_code addressError;
    asio::ip::make_address(host, addressError);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const int checked = addressError ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0)
                                     : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    if (checked != 1) {
        // A peer whose name cannot be checked is never accepted.
        SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 0; });
        if (!ec) {
            ec = tls_detail::libraryErrorOrFault();
        }
    }
    ERR_clear_error();
    return ec;
}

std::function<bool()> tls_socket_t::hangUpProbe() {
    if (!valid()) {
        return {};
    }
    const int fd = lowest_layer().native_handle();
    return [fd] {
        // POLLRDHUP: the peer's end of file, even with bytes still unread before it.
        pollfd entry{fd, POLLRDHUP, 0};
        return ::poll(&entry, 1, 0) == 1 &&
               (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    };
}

void tls_socket_t::shutdownAndClose() {
    if (!is_open()) {
        return;
    }
    error_code ignored;
    lowest_layer().shutdown(tcp_socket::shutdown_both, ignored);
    lowest_layer().close(ignored);
}

void tls_socket_t::close(error_code& ec) {
    if (!valid()) {
        return;
    }
    lowest_layer().close(ec);
}

void tls_socket_t::closeNotifyAndClose(const LingerLimits& limits) {
    if (!is_open()) {
        return;
    }
    bool closeNotifyPending = false;
    if (ssl_) {
        if (!tls_detail::mayCloseNotify(*connection_)) {
            shutdownAndClose();
            return;
        }
        const tls_detail::Attempt attempt = tls_detail::attemptCloseNotify(*connection_);
        if (attempt.ec) {
            shutdownAndClose();
            return;
        }
        closeNotifyPending = attempt.wait == tls_detail::Wait::Writable;
    }
    // The operations still pending end now, with operation_aborted, and never touch OpenSSL's
    // state again; the lingering close takes the connection over, and this socket is left
    // closed.
    error_code ignored;
    connection_->socket.cancel(ignored);
    connection_->handedOver = true;
    auto closed = std::make_shared<tls_detail::Connection>(tcp_socket(get_executor()));
    lingerAndClose(std::exchange(connection_, std::move(closed)), context_, closeNotifyPending,
                   limits);
}
