#include "foundation/LingeringClose.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <boost/asio.hpp>

#include "foundation/TLSSocket.h"

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMinimumPlaces = 1024;
// Reads that one turn makes at most before it lets the other closes of the strand run.
constexpr int kDropsPerTurn = 64;

// Connections of the process that linger now.
std::atomic<std::size_t> processLingering{0};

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
    More,       // the turn's reads are used up and bytes may still be there
    PeerEnded,  // the peer's end of file
    Failed,     // an error
};

// Drops what has arrived (at most kDropsPerTurn reads); `arrived`: some bytes came. The kernel
// discards the bytes without copying them (MSG_TRUNC). The buffer is only there for the
// sanitizers' view of the call.
Drained drainArrived(tls_detail::Connection& connection, bool& arrived) {
    alignas(64) static thread_local char sink[16384];
    const int fd = connection.socket.native_handle();
    for (int reads = 0; reads < kDropsPerTurn;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_TRUNC | MSG_DONTWAIT);
        if (n > 0) {
            arrived = true;
            ++reads;
            continue;
        }
        if (n == 0) {
            return Drained::PeerEnded;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? Drained::Waiting : Drained::Failed;
    }
    return Drained::More;
}

// Bytes written to the socket that the kernel has not sent yet; unknown counts as some.
std::size_t unsentBytes(tls_detail::Connection& connection) {
    int unsent = 0;
    if (::ioctl(connection.socket.native_handle(), SIOCOUTQNSD, &unsent) != 0) {
        return 1;
    }
    return static_cast<std::size_t>(std::max(unsent, 0));
}

enum class Stage {
    Flushing,  // the close_notify waits for room in the socket
    Sending,   // the reply is written whole and waits in the socket to be sent
    Draining,  // the reply has left; the sending side is shut
};

// One connection's lingering close. Its handlers (the timer, the waits for room, for the
// reply to leave and for bytes) run on the service's strand; each holds the object, and
// closing the descriptor ends the waits still pending. One timer serves every stage: while
// the reply is in the socket it looks at the reply's progress a few times per `stalled`
// period; once it has left, it holds the end of the linger.
class Linger : public std::enable_shared_from_this<Linger> {
  public:
    Linger(LingerService& service, std::shared_ptr<tls_detail::Connection> connection,
           ssl_context_ptr context, const LingerLimits& limits)
        : service_(service),
          connection_(std::move(connection)),
          context_(std::move(context)),
          timer_(service.strand()),
          limits_(limits) {}

    ~Linger() {
        service_.lingering.fetch_sub(1, std::memory_order_relaxed);
        processLingering.fetch_sub(1, std::memory_order_relaxed);
    }

    void start(Stage stage) {
        stage_ = stage;
        asio::post(service_.strand(), [self = shared_from_this()] { self->begin(); });
    }

  private:
    void begin() {
        if (stage_ != Stage::Flushing) {
            releaseTLSState();
        }
        const Clock::time_point now = Clock::now();
        lastProgress_ = now;
        lastUnsent_ = unsentBytes(*connection_);
        switch (stage_) {
            case Stage::Flushing:
                armTimer(now + checkPeriod());
                waitForRoom();
                break;
            case Stage::Sending:
                armTimer(now + checkPeriod());
                waitUntilSent();
                break;
            case Stage::Draining:
                drainingSince_ = lastArrival_ = now;
                armTimer(lingerEnd());
                break;
        }
        if (!done_) {
            drain();
        }
    }

    std::chrono::nanoseconds checkPeriod() const {
        return std::max<std::chrono::nanoseconds>(limits_.stalled / 4,
                                                  std::chrono::milliseconds(1));
    }

    Clock::time_point lingerEnd() const {
        return std::min(drainingSince_ + limits_.linger, lastArrival_ + limits_.gap);
    }

    void armTimer(Clock::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec && !self->done_) {
                self->onTimer();
            }
        });
    }

    void onTimer() {
        const Clock::time_point now = Clock::now();
        if (stage_ == Stage::Draining) {
            const Clock::time_point end = lingerEnd();
            if (now >= end) {
                finish();
                return;
            }
            armTimer(end);
            return;
        }
        const std::size_t unsent = unsentBytes(*connection_);
        if (stage_ == Stage::Sending && unsent == 0) {
            replyLeft();
            return;
        }
        if (unsent < lastUnsent_) {
            lastProgress_ = now;
        }
        lastUnsent_ = unsent;
        if (now - lastProgress_ >= limits_.stalled) {
            finish();  // the peer takes nothing more of the reply
            return;
        }
        armTimer(std::min(now + checkPeriod(), lastProgress_ + limits_.stalled));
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
                                    if (attempt.ec || self->peerEnded_) {
                                        self->finish();
                                        return;
                                    }
                                    self->stage_ = Stage::Sending;
                                    self->releaseTLSState();
                                    self->waitUntilSent();
                                }));
    }

    // Waits until the kernel has sent every byte written. With a low-water mark of one byte
    // for unsent data, the socket counts as writable only once none is left; the kernel wakes
    // a waiter only after a poll found it not writable, hence the poll before the wait. The
    // timer looks too, in case a wake-up is missed.
    void waitUntilSent() {
        const int fd = connection_->socket.native_handle();
        if (!lowWaterSet_) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &one, sizeof one);
            lowWaterSet_ = true;
        }
        pollfd entry{fd, POLLOUT, 0};
        if (unsentBytes(*connection_) == 0 ||
            (::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0 &&
             unsentBytes(*connection_) == 0)) {
            replyLeft();
            return;
        }
        connection_->socket.async_wait(
            asio::socket_base::wait_write,
            asio::bind_executor(service_.strand(),
                                [self = shared_from_this()](const error_code& ec) {
                                    if (ec || self->done_) {
                                        self->finish();
                                        return;
                                    }
                                    if (self->stage_ == Stage::Sending) {
                                        self->waitUntilSent();
                                    }
                                }));
    }

    // The reply has left the socket: the peer sees the end of our bytes, and the linger's
    // clock starts.
    void replyLeft() {
        stage_ = Stage::Draining;
        if (peerEnded_) {
            finish();
            return;
        }
        error_code ec;
        connection_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec) {
            finish();
            return;
        }
        drainingSince_ = lastArrival_ = Clock::now();
        armTimer(lingerEnd());
    }

    void drain() {
        bool arrived = false;
        const Drained drained = drainArrived(*connection_, arrived);
        if (arrived) {
            lastArrival_ = Clock::now();
        }
        switch (drained) {
            case Drained::Waiting:
                waitForBytes();
                return;
            case Drained::More:
                asio::post(service_.strand(), [self = shared_from_this()] {
                    if (!self->done_) {
                        self->drain();
                    }
                });
                return;
            case Drained::PeerEnded:
                // A close_notify still on its way goes out first: the peer may read on.
                peerEnded_ = true;
                if (stage_ != Stage::Flushing) {
                    finish();
                }
                return;
            case Drained::Failed:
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

    // Nothing more is sent or read through TLS: what the peer still sends is dropped as raw
    // bytes. The state is large beside the rest of a lingering connection.
    void releaseTLSState() {
        tls_detail::releaseTLSState(*connection_);
        context_.reset();
    }

    void finish() {
        if (done_) {
            return;
        }
        done_ = true;
        timer_.cancel();
        error_code ignored;
        connection_->socket.close(ignored);
    }

    LingerService& service_;
    std::shared_ptr<tls_detail::Connection> connection_;
    ssl_context_ptr context_;  // the context of the TLS state, released with it
    asio::steady_timer timer_;
    const LingerLimits limits_;
    Stage stage_ = Stage::Draining;
    // While the reply is in the socket: its unsent bytes at the last look, and when they last
    // went down.
    std::size_t lastUnsent_ = 0;
    Clock::time_point lastProgress_;
    // Once it has left: since when, and when the peer's bytes last came.
    Clock::time_point drainingSince_;
    Clock::time_point lastArrival_;
    bool lowWaterSet_ = false;
    bool peerEnded_ = false;  // the peer's end of file came
    bool done_ = false;
};

}  // namespace

std::size_t defaultLingerPlaces() {
    static const std::size_t places = [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return kMinimumPlaces;
        }
        return std::max<std::size_t>(kMinimumPlaces, static_cast<std::size_t>(limit.rlim_cur / 2));
    }();
    return places;
}

void lingerAndClose(std::shared_ptr<tls_detail::Connection> connection, ssl_context_ptr context,
                    bool closeNotifyPending, const LingerLimits& limits) {
    asio::io_context* ioContext = ioContextOf(*connection);
    if (ioContext == nullptr || limits.places == 0) {
        closeAtOnce(*connection);
        return;
    }
    Stage stage = Stage::Flushing;
    if (!closeNotifyPending) {
        // Often the peer has ended already (its end is what ends most connections): it can
        // send nothing more, and nothing needs to linger; the kernel sends what is left.
        bool arrived = false;
        const Drained drained = drainArrived(*connection, arrived);
        if (drained == Drained::PeerEnded || drained == Drained::Failed) {
            error_code ec;
            connection->socket.close(ec);
            return;
        }
        const bool replyLeft = unsentBytes(*connection) == 0;
        // The peer said it sends nothing more. That holds, and the close may be immediate, only
        // when nothing came after its request and the kernel has handed every byte of the reply
        // to the network: a peer that goes on sending anyway, while part of the reply still
        // waits in the socket, would have that part thrown away by the reset its next bytes
        // bring.
        if (limits.peerSendsNoMore && !arrived && replyLeft) {
            error_code ec;
            connection->socket.close(ec);
            return;
        }
        stage = Stage::Sending;
        if (replyLeft) {
            error_code ec;
            connection->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            if (ec) {
                connection->socket.close(ec);
                return;
            }
            stage = Stage::Draining;
        }
    }
    if (processLingering.fetch_add(1, std::memory_order_relaxed) >= limits.places) {
        processLingering.fetch_sub(1, std::memory_order_relaxed);
        closeAtOnce(*connection);
        return;
    }
    auto& service = asio::use_service<LingerService>(*ioContext);
    service.lingering.fetch_add(1, std::memory_order_relaxed);
    auto linger =
        std::make_shared<Linger>(service, std::move(connection), std::move(context), limits);
    linger->start(stage);
}

std::size_t lingeringConnections(asio::io_context& context) {
    if (!asio::has_service<LingerService>(context)) {
        return 0;
    }
    return asio::use_service<LingerService>(context).lingering.load(std::memory_order_relaxed);
}
