#include "foundation/LingeringClose.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <boost/asio.hpp>

#include "foundation/TLSSocket.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One per io_context: the strand every lingering close there runs on, and their count.
class LingerService : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit LingerService(asio::io_context& context)
        : service(context), strand_(asio::make_strand(context)) {}

    strand_t& strand() { return strand_; }
    std::atomic<std::size_t> lingering{0};

  private:
    void shutdown() override {}

    strand_t strand_;
};

asio::execution_context::id LingerService::id;

asio::io_context* ioContextOf(tls_detail::Connection& connection) {
    auto* executor = connection.socket.get_executor().target<asio::io_context::executor_type>();
    return executor != nullptr ? &executor->context() : nullptr;
}

void closeAtOnce(tls_detail::Connection& connection) {
    error_code ignored;
    connection.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    connection.socket.close(ignored);
}

enum class Drained {
    Waiting,    // nothing more has arrived yet
    PeerEnded,  // the peer's end of file
    Over,       // an error, or the byte limit reached
};

// Drops what has arrived, at most `budget` bytes (less what it drops); the kernel discards
// the bytes without copying them (MSG_TRUNC). The buffer is only there for the sanitizers'
// view of the call.
Drained drainArrived(tls_detail::Connection& connection, std::size_t& budget) {
    alignas(64) static thread_local char sink[16384];
    const int fd = connection.socket.native_handle();
    for (;;) {
        const ssize_t n = ::recv(fd, sink, std::min(budget, sizeof sink), MSG_TRUNC | MSG_DONTWAIT);
        if (n > 0) {
            budget -= std::min(budget, static_cast<std::size_t>(n));
            if (budget == 0) {
                return Drained::Over;
            }
            continue;
        }
        if (n == 0) {
            return Drained::PeerEnded;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? Drained::Waiting : Drained::Over;
    }
}

// Bytes written to the socket that the kernel has not sent yet; unknown counts as some.
std::size_t unsentBytes(tls_detail::Connection& connection) {
    int unsent = 0;
    if (::ioctl(connection.socket.native_handle(), SIOCOUTQNSD, &unsent) != 0) {
        return 1;
    }
    return static_cast<std::size_t>(std::max(unsent, 0));
}

// One connection's lingering close. Its handlers (the deadline, the waits for room and for
// bytes) run on the service's strand; each holds the object, and closing the descriptor ends
// the waits still pending.
class Linger : public std::enable_shared_from_this<Linger> {
  public:
    Linger(LingerService& service, std::shared_ptr<tls_detail::Connection> connection,
           ssl_context_ptr context, const LingerLimits& limits, std::size_t budget)
        : service_(service),
          connection_(std::move(connection)),
          context_(std::move(context)),
          deadline_(service.strand()),
          budget_(budget) {
        deadline_.expires_after(limits.deadline);
    }

    ~Linger() { service_.lingering.fetch_sub(1, std::memory_order_relaxed); }

    // `closeNotifyPending`: the close_notify waits for room, and the sending side is still
    // open; otherwise it is shut, and what had arrived is dropped.
    void start(bool closeNotifyPending) {
        flushing_ = closeNotifyPending;
        asio::post(service_.strand(), [self = shared_from_this()] { self->begin(); });
    }

  private:
    void begin() {
        deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) {
                self->finish();
            }
        });
        if (flushing_) {
            waitForRoom();
            drain();
        } else {
            waitForBytes();
        }
    }

    void waitForRoom() {
        connection_->socket.async_wait(
            asio::socket_base::wait_write,
            asio::bind_executor(service_.strand(),
                                [self = shared_from_this()](const error_code& ec) {
                                    if (ec || self->done_) {
                                        self->finish();
                                        return;
                                    }
                                    const tls_detail::Attempt attempt =
                                        tls_detail::attemptCloseNotify(*self->connection_);
                                    if (attempt.wait == tls_detail::Wait::Writable) {
                                        self->waitForRoom();
                                        return;
                                    }
                                    if (attempt.ec) {
                                        self->finish();
                                        return;
                                    }
                                    self->flushing_ = false;
                                    self->shutSendingSide();
                                }));
    }

    // The peer sees the end of our bytes once the kernel has sent them all.
    void shutSendingSide() {
        if (peerEnded_) {
            finish();
            return;
        }
        error_code ec;
        connection_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec) {
            finish();
        }
    }

    void drain() {
        switch (drainArrived(*connection_, budget_)) {
            case Drained::Waiting:
                waitForBytes();
                return;
            case Drained::PeerEnded:
                // A close_notify still on its way goes out first: the peer may read on.
                peerEnded_ = true;
                if (!flushing_) {
                    finish();
                }
                return;
            case Drained::Over:
                finish();
                return;
        }
    }

    void waitForBytes() {
        connection_->socket.async_wait(
            asio::socket_base::wait_read,
            asio::bind_executor(service_.strand(),
                                [self = shared_from_this()](const error_code& ec) {
                                    if (ec || self->done_) {
                                        self->finish();
                                        return;
                                    }
                                    self->drain();
                                }));
    }

    void finish() {
        if (done_) {
            return;
        }
        done_ = true;
        deadline_.cancel();
        error_code ignored;
        connection_->socket.close(ignored);
    }

    LingerService& service_;
    std::shared_ptr<tls_detail::Connection> connection_;
    ssl_context_ptr context_;  // the context of the TLS state, which goes with the connection
    asio::steady_timer deadline_;
    std::size_t budget_;
    bool flushing_ = false;   // the close_notify waits for room
    bool peerEnded_ = false;  // the peer's end of file came
    bool done_ = false;
};

}  // namespace

void lingerAndClose(std::shared_ptr<tls_detail::Connection> connection, ssl_context_ptr context,
                    bool closeNotifyPending, const LingerLimits& limits) {
    asio::io_context* ioContext = ioContextOf(*connection);
    if (ioContext == nullptr || limits.perContext == 0) {
        closeAtOnce(*connection);
        return;
    }
    std::size_t budget = limits.bytes;
    if (!closeNotifyPending && limits.peerSendsNoMore) {
        // The peer said it sends nothing more. That holds, and the close may be immediate, only
        // when nothing came after its request and the kernel has handed every byte of the reply
        // to the network: a peer that goes on sending anyway, while part of the reply still
        // waits in the socket, would have that part thrown away by the reset its next bytes
        // bring. A peer that has ended can send nothing more at all.
        const Drained drained = drainArrived(*connection, budget);
        if (drained == Drained::PeerEnded || drained == Drained::Over ||
            (budget == limits.bytes && unsentBytes(*connection) == 0)) {
            error_code ec;
            connection->socket.close(ec);
            return;
        }
    }
    if (!closeNotifyPending) {
        // Often the peer has ended already (its end is what ends most connections): then
        // nothing needs to linger.
        error_code ec;
        connection->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec || drainArrived(*connection, budget) != Drained::Waiting) {
            connection->socket.close(ec);
            return;
        }
    }
    auto& service = asio::use_service<LingerService>(*ioContext);
    if (service.lingering.fetch_add(1, std::memory_order_relaxed) >= limits.perContext) {
        service.lingering.fetch_sub(1, std::memory_order_relaxed);
        closeAtOnce(*connection);
        return;
    }
    auto linger = std::make_shared<Linger>(service, std::move(connection), std::move(context),
                                           limits, budget);
    linger->start(closeNotifyPending);
}

std::size_t lingeringConnections(asio::io_context& context) {
    if (!asio::has_service<LingerService>(context)) {
        return 0;
    }
    return asio::use_service<LingerService>(context).lingering.load(std::memory_order_relaxed);
}
