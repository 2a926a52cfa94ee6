/*
 * Listens on one configured socket and starts a request reader, or a TLS session first, for each
 * accepted connection, all on the server's strand. The public constructors all end in the
 * Listening one, which gets either a freshly bound acceptor or a duplicate of an existing
 * acceptor's descriptor, builds or shares TLS contexts, loads error pages and sets up the outgoing
 * TLS client context. startAccept and onAccept form a chain with one accept pending at a time, and
 * endConnections breaks that chain before ending open connections. The file also holds
 * process-wide helpers: timeouts read once from the environment, saturating deadlines, and root
 * certificate stores shared between client contexts.
 */
#include "frontend/HTTPStreamingServer.h"
#include "foundation/Clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <openssl/x509.h>

#include "foundation/ServerConfig.h"
#include "frontend/ErrorPages.h"
#include "frontend/FrontendTimeouts.h"
#include "frontend/HTTPSessionFactory.h"
#include "frontend/RequestHandlerTable.h"
#include "frontend/ServerTLSContexts.h"
#include "frontend/TLSSession.h"
#include "logger/Logger.h"
#include "stats/RealtimeStatsCollector.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Only system-category shortages of descriptors, buffers or memory count here. Any other accept
// error is retried at once by onAccept.
bool isResourceExhaustion(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) {
        return false;
    }
    int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// "127.0.0.1:8000" or "[::1]:8000", for messages that must say which socket failed.
std::string endpointText(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    // Brackets IPv6 addresses so that the colon before the port cannot be read as part of the
    // address.
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

}  // namespace

// The value is whole milliseconds. Unset, empty, non-numeric, trailing text, zero or negative all
// give the fallback: "2500" gives 2.5 s, while "15s" or "-1" gives the fallback.
std::chrono::nanoseconds timeoutFromEnv(const char* name, std::chrono::nanoseconds fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    char* end = nullptr;
    long long ms = std::strtoll(value, &end, 10);
    if (end == value || *end != '\0' || ms <= 0) {
        return fallback;
    }
    return std::chrono::milliseconds(ms);
}

// A function-local static, so the environment is read on the first call only and later changes
// have no effect. The values are positional and follow the order of FrontendTimeouts' fields.
const FrontendTimeouts& FrontendTimeouts::get() {
    static const FrontendTimeouts timeouts{
        timeoutFromEnv("ZORVIK_REQUEST_TIMEOUT_MS", std::chrono::seconds(15)),
        timeoutFromEnv("ZORVIK_INACTIVITY_TIMEOUT_MS", std::chrono::seconds(15)),
        timeoutFromEnv("ZORVIK_HANDSHAKE_TIMEOUT_MS", std::chrono::seconds(5)),
        timeoutFromEnv("ZORVIK_WEBHOOK_TIMEOUT_MS", std::chrono::seconds(15)),
        timeoutFromEnv("ZORVIK_BODY_TIMEOUT_MS", std::chrono::seconds(15)),
        timeoutFromEnv("ZORVIK_LINGER_MS", std::chrono::seconds(30)),
        timeoutFromEnv("ZORVIK_LINGER_GAP_MS", std::chrono::seconds(5)),
    };
    return timeouts;
}

LingerLimits frontendLinger(std::chrono::nanoseconds sendTimeout) {
    const FrontendTimeouts& timeouts = FrontendTimeouts::get();
    // The stall limit comes from the caller's send timeout; the total linger time and the gap come
    // from the environment.
    return {.stalled = sendTimeout, .linger = timeouts.linger, .gap = timeouts.lingerGap};
}

// Clamps instead of overflowing: when now plus delta would pass the clock's maximum, the maximum
// itself is returned. For example, delta = nanoseconds::max() gives time_point::max(). A zero or
// negative delta is simply added.
std::chrono::steady_clock::time_point saturatingDeadline(std::chrono::nanoseconds delta) {
    using clock = std::chrono::steady_clock;
    auto now = clock::now();
    auto max = clock::time_point::max();
    if (delta.count() > 0 && now.time_since_epoch() > max.time_since_epoch() - delta) {
        return max;
    }
    return now + delta;
}

void addSystemRootCertificates(asio::ssl::context& context) {
    // Loading the roots parses every certificate of the system's bundle: done for each
    // worker's contexts, hundreds of workers took minutes to start. One store is loaded per
    // value of OpenSSL's variables (a process does not change them; tests do) and shared.
    using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
    using Variable = std::optional<std::string>;  // empty when unset
    // The mutex guards the map, and stores live until the process ends. An unset variable and an
    // empty one are different keys.
    static std::mutex mutex;
    static std::map<std::pair<Variable, Variable>, StorePtr> stores;
    auto variable = [](const char* name) -> Variable {
        const char* value = std::getenv(name);
        return value == nullptr ? Variable() : Variable(value);
    };
    const std::pair key(variable(X509_get_default_cert_file_env()),
                        variable(X509_get_default_cert_dir_env()));
    std::lock_guard lock(mutex);
    auto it = stores.find(key);
    if (it == stores.end()) {
        StorePtr store(X509_STORE_new(), &X509_STORE_free);
        if (!store) {
            // X509_STORE_new gives null only when it cannot allocate, hence bad_alloc.
            throw std::bad_alloc();
        }
        // The system CA store (honours SSL_CERT_FILE / SSL_CERT_DIR).
        X509_STORE_set_default_paths(store.get());
        it = stores.emplace(key, std::move(store)).first;
    }
    // The set1 form takes its own reference, so many contexts share one store and the map keeps
    // its copy.
    SSL_CTX_set1_cert_store(context.native_handle(), it->second.get());
}

// A null handler table becomes an empty one. redisSettings_ reads config_ after config has been
// moved into it, so config_ must be declared before redisSettings_.
ServerContext::ServerContext(asio::io_context& ioContext, const ListenSocketConfig& listenSocket,
                             std::shared_ptr<const ServerConfig> config,
                             std::shared_ptr<const RequestHandlerTable> handlers)
    : ioContext_(ioContext),
      clientContext_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client)),
      strand_(asio::make_strand(ioContext)),
      config_(std::move(config)),
      handlers_(handlers ? std::move(handlers) : std::make_shared<const RequestHandlerTable>()),
      listenSocket_(listenSocket),
      redisSettings_{config_->redisHostname, config_->redisPort, config_->redisAuthPassword},
      startTime_(wallNow100ns()) {}

ServerContext::~ServerContext() = default;

// A setup without TLS contexts, so the final constructor builds them from the configuration.
HTTPStreamingServer::HTTPStreamingServer(asio::io_context& ioContext,
                                         const ListenSocketConfig& listenSocket,
                                         std::shared_ptr<const ServerConfig> config,
                                         std::shared_ptr<const RequestHandlerTable> handlers)
    : HTTPStreamingServer(
          ioContext, listenSocket,
          ServerSetup{.config = std::move(config), .handlers = std::move(handlers)}) {}

HTTPStreamingServer::~HTTPStreamingServer() = default;

// Binds and listens on its own socket through openListener.
HTTPStreamingServer::HTTPStreamingServer(asio::io_context& ioContext,
                                         const ListenSocketConfig& listenSocket, ServerSetup setup)
    : HTTPStreamingServer(ioContext, listenSocket, std::move(setup),
                          Listening{openListener(ioContext, listenSocket)}) {}

// Starts with a closed acceptor and then takes a duplicate of the given listener's descriptor,
// marked close-on-exec. This server then owns its own descriptor, and the caller's acceptor stays
// open. Without an endpoint, the error names the configured address.
HTTPStreamingServer::HTTPStreamingServer(asio::io_context& ioContext,
                                         const ListenSocketConfig& listenSocket, ServerSetup setup,
                                         tcp::acceptor& listener)
    : HTTPStreamingServer(ioContext, listenSocket, std::move(setup),
                          Listening{tcp::acceptor(ioContext)}) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint = listener.local_endpoint(ec);
    const int descriptor = ec ? -1 : ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
        throw std::runtime_error("listen " + listenSocket.bindAddress + ":" +
                                 std::to_string(listenSocket.port) + ": " +
                                 (ec ? ec.message() : std::strerror(errno)));
    }
    // On success the acceptor owns the duplicate; on failure it is closed here so it does not
    // leak.
    acceptor_.assign(endpoint.protocol(), descriptor, ec);
    if (ec) {
        ::close(descriptor);
        throw std::runtime_error("listen " + endpointText(endpoint) + ": " + ec.message());
    }
}

// TLS contexts passed in the setup are shared; otherwise they are built from the configuration for
// this socket. The outgoing client context then requires a peer certificate checked against the
// system roots.
HTTPStreamingServer::HTTPStreamingServer(asio::io_context& ioContext,
                                         const ListenSocketConfig& listenSocket, ServerSetup setup,
                                         Listening listening)
    : ServerContext(ioContext, listenSocket, std::move(setup.config), std::move(setup.handlers)),
      acceptor_(std::move(listening.acceptor)),
      tlsContexts_(setup.tls
                       ? std::move(setup.tls)
                       : std::make_shared<const ServerTLSContexts>(*config_, listenSocket.tls)),
      acceptRetryTimer_(ioContext) {
    serverContext_ = tlsContexts_->defaultContext();
    ErrorPages::load(*config_);
    clientContext_->set_verify_mode(asio::ssl::verify_peer |
                                    asio::ssl::verify_fail_if_no_peer_cert);
    clientContext_->set_options(SSL_OP_ALL);
    addSystemRootCertificates(*clientContext_);
}

// Each step that fails throws with the endpoint in the message. The backlog is the system's
// maximum.
tcp::acceptor HTTPStreamingServer::openListener(asio::io_context& ioContext,
                                                const ListenSocketConfig& listenSocket) {
    tcp::endpoint endpoint = listenEndpoint(listenSocket);
    tcp::acceptor acceptor(ioContext);
    openAcceptor(acceptor, endpoint);
    boost::system::error_code ec;
    acceptor.bind(endpoint, ec);
    if (ec) {
        throw std::runtime_error("bind " + endpointText(endpoint) + ": " + ec.message());
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("listen " + endpointText(endpoint) + ": " + ec.message());
    }
    return acceptor;
}

// Each thread gets one collector, tied to this server's strand. With no Redis hostname, null is
// returned and nothing is created.
std::shared_ptr<RealtimeStatsCollector> ServerContext::realtimeStatsCollector() const {
    // Without Redis no collector is made at all: none outlives a thread's io_context then.
    if (redisSettings_.hostname.empty()) {
        return nullptr;
    }
    return RealtimeStatsCollector::threadInstance(strand_, redisSettings_);
}

tcp::endpoint HTTPStreamingServer::listenEndpoint(const ListenSocketConfig& listenSocket) {
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address_v6(listenSocket.bindAddress, ec);
    if (ec) {
        address = asio::ip::make_address_v4(listenSocket.bindAddress, ec);
    }
    if (ec) {
        throw std::runtime_error("Invalid bind address: " + listenSocket.bindAddress);
    }
    return tcp::endpoint(address, static_cast<unsigned short>(listenSocket.port));
}

// reuse_address lets a restarted server bind while old connections linger. v6_only keeps an IPv6
// listener from also taking IPv4 connections, so an IPv4 listener can share the port.
void HTTPStreamingServer::openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec && endpoint.address().is_v6()) {
        acceptor.set_option(asio::ip::v6_only(true), ec);
    }
    if (ec) {
        throw std::runtime_error("open " + endpointText(endpoint) + ": " + ec.message());
    }
}

// Errors are ignored, and a default endpoint comes back then.
tcp::endpoint HTTPStreamingServer::localEndpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
}

void HTTPStreamingServer::startAccept() {
    // The worker's Redis connection is made before the first listener needs it, so that
    // the first listener_add of each worker already carries the listening totals.
    if (!redisSettings_.hostname.empty()) {
        asio::post(strand_, [self = shared_from_this()]() { self->realtimeStatsCollector(); });
    }
    // On the strand, where every connection of this server starts.
    acceptor_.async_accept(asio::bind_executor(
        strand_,
        [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
            // onAccept calls startAccept again, so exactly one accept is pending at a time.
            self->onAccept(ec, std::move(socket));
        }));
}

void HTTPStreamingServer::endConnections() {
    // The acceptor on its own executor, where its completions run; the connections on the
    // strand, where theirs do.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()]() {
        boost::system::error_code ignored;
        // Closing makes a pending accept complete with operation_aborted, which onAccept ignores;
        // the cancel stops a pending retry from restarting the chain.
        self->acceptor_.close(ignored);
        self->acceptRetryTimer_.cancel();
        asio::post(self->strand_, [self]() { self->connections().endAll(); });
    });
}

void HTTPStreamingServer::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
    // Once the acceptor is closed, no further accept is started.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
        return;
    }
    if (ec) {
        auto now = std::chrono::steady_clock::now();
        // Logs at most once a second, so a burst of failures does not flood the log.
        if (lastAcceptErrorLog_ == std::chrono::steady_clock::time_point{} ||
            now - lastAcceptErrorLog_ >= std::chrono::seconds(1)) {
            lastAcceptErrorLog_ = now;
            LOG(LogLevel::Error, "Failed to accept connection: {}", ec.message());
        }
        // Retries after 100 ms. A cancelled timer reports an error and does not restart accepting.
        if (isResourceExhaustion(ec)) {
            // Accepting again at once would fail the same way: give connections time to end.
            acceptRetryTimer_.expires_after(std::chrono::milliseconds(100));
            acceptRetryTimer_.async_wait(
                [self = shared_from_this()](const boost::system::error_code& timerError) {
                    if (!timerError) {
                        self->startAccept();
                    }
                });
            return;
        }
        // Any other error retries at once.
        startAccept();
        return;
    }
    boost::system::error_code optionError;
    // Option errors are ignored; the connection goes on without them.
    socket.set_option(tcp::no_delay(true), optionError);
    socket.set_option(asio::socket_base::keep_alive(true), optionError);
    // TLS listeners hand the socket to a TLSSession. Plain sockets are wrapped without TLS and
    // read at once.
    if (listenSocket_.tls) {
        auto session = std::make_shared<TLSSession>(std::move(socket), this);
        session->start();
    } else {
        tls_socket_t plain(std::move(socket), serverContext_, false);
        auto factory = std::make_shared<HTTPSessionFactory>(std::move(plain), this, clientContext_);
        factory->start();
    }
    // The next accept starts only after this connection's session has been started.
    startAccept();
}
