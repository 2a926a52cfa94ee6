#include "frontend/HTTPStreamingServer.h"
#include "foundation/Clock.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <openssl/x509.h>
#include <boost/algorithm/string/replace.hpp>

#include "foundation/ServerConfig.h"
#include "frontend/BuiltinDHParams.h"
#include "frontend/ErrorPages.h"
#include "frontend/FrontendTimeouts.h"
#include "frontend/HTTPSessionFactory.h"
#include "frontend/RequestHandlerTable.h"
#include "frontend/TLSSession.h"
#include "logger/Logger.h"
#include "stats/RealtimeStatsCollector.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool isResourceExhaustion(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) {
        return false;
    }
    int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// TLS 1.2 and newer. The connection's buffers are released while it is idle: a pending
// handshake or a quiet connection does not keep 34 KB of them.
void setServerContextOptions(asio::ssl::context& context) {
    SSL_CTX_set_options(context.native_handle(),
                        SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

// "127.0.0.1:8000" or "[::1]:8000", for messages that must say which socket failed.
std::string endpointText(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

bool pathExists(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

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

const FrontendTimeouts& FrontendTimeouts::get() {
    static const FrontendTimeouts timeouts{
        timeoutFromEnv("ZORVIK_REQUEST_TIMEOUT_MS", std::chrono::seconds(15)),
        timeoutFromEnv("ZORVIK_INACTIVITY_TIMEOUT_MS", std::chrono::seconds(15)),
        timeoutFromEnv("ZORVIK_HANDSHAKE_TIMEOUT_MS", std::chrono::seconds(5)),
        timeoutFromEnv("ZORVIK_WEBHOOK_TIMEOUT_MS", std::chrono::seconds(15)),
    };
    return timeouts;
}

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
            throw std::bad_alloc();
        }
        // The system CA store (honours SSL_CERT_FILE / SSL_CERT_DIR).
        X509_STORE_set_default_paths(store.get());
        it = stores.emplace(key, std::move(store)).first;
    }
    SSL_CTX_set1_cert_store(context.native_handle(), it->second.get());
}

ServerContext::ServerContext(asio::io_context& ioContext, const ListenSocketConfig& listenSocket,
                             std::shared_ptr<const ServerConfig> config,
                             std::shared_ptr<const RequestHandlerTable> handlers)
    : ioContext_(ioContext),
      clientContext_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client)),
      serverContext_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server)),
      strand_(asio::make_strand(ioContext)),
      config_(std::move(config)),
      handlers_(handlers ? std::move(handlers) : std::make_shared<const RequestHandlerTable>()),
      listenSocket_(listenSocket),
      redisSettings_{config_->redisHostname, config_->redisPort, config_->redisAuthPassword},
      startTime_(wallNow100ns()) {}

ServerContext::~ServerContext() = default;

HTTPStreamingServer::HTTPStreamingServer(asio::io_context& ioContext,
                                         const ListenSocketConfig& listenSocket,
                                         std::shared_ptr<const ServerConfig> config,
                                         std::shared_ptr<const RequestHandlerTable> handlers)
    : ServerContext(ioContext, listenSocket, std::move(config), std::move(handlers)),
      acceptor_(ioContext),
      acceptRetryTimer_(ioContext) {
    ErrorPages::load(*config_);
    tcp::endpoint endpoint = listenEndpoint(listenSocket);
    openAcceptor(acceptor_, endpoint);
    // Every worker has its own acceptor on the same address and port.
    acceptor_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));

    clientContext_->set_verify_mode(asio::ssl::verify_peer |
                                    asio::ssl::verify_fail_if_no_peer_cert);
    clientContext_->set_options(SSL_OP_ALL);
    addSystemRootCertificates(*clientContext_);
    addSystemRootCertificates(*serverContext_);
    // Virtual hosts keep working when the default certificate did not load.
    installServerNameCallback(*serverContext_);
    setServerContextOptions(*serverContext_);

    if (listenSocket.tls) {
        setupTLS();
    }

    boost::system::error_code ec;
    acceptor_.bind(endpoint, ec);
    if (ec) {
        throw std::runtime_error("bind " + endpointText(endpoint) + ": " + ec.message());
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("listen " + endpointText(endpoint) + ": " + ec.message());
    }
}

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

void HTTPStreamingServer::checkPortAvailable(asio::io_context& ioContext,
                                             const ListenSocketConfig& listenSocket) {
    tcp::endpoint endpoint = listenEndpoint(listenSocket);
    tcp::acceptor probe(ioContext);
    openAcceptor(probe, endpoint);
    boost::system::error_code ec;
    probe.bind(endpoint, ec);
    if (ec) {
        throw std::runtime_error("bind " + endpointText(endpoint) + ": " + ec.message());
    }
}

void HTTPStreamingServer::installServerNameCallback(asio::ssl::context& context) {
    SSL_CTX_set_tlsext_servername_callback(context.native_handle(),
                                           &HTTPStreamingServer::serverNameCallback);
    SSL_CTX_set_tlsext_servername_arg(context.native_handle(), this);
}

void HTTPStreamingServer::setupTLS() {
    const ServerConfig& config = *config_;
    try {
        serverContext_ =
            createTLSContext(config.sslDhParams, config.sslCertificate, config.sslPrivateKey);
    } catch (const std::runtime_error& e) {
        LOG(LogLevel::Error, e.what());
        LOG(LogLevel::Error, "SSL/TLS support is disabled until the above error(s) are fixed.");
    }
    for (const auto& [name, host] : config.vhosts) {
        try {
            vhostContexts_[host.hostname] =
                createTLSContext(config.sslDhParams, host.sslCertificate, host.sslPrivateKey);
        } catch (const std::runtime_error& e) {
            LOG(LogLevel::Error, e.what());
            LOG(LogLevel::Error,
                "SSL/TLS support is disabled for VHost \"{}\" until the above error(s) are fixed.",
                host.hostname);
        }
    }
}

ssl_context_ptr HTTPStreamingServer::createTLSContext(const std::string& dhParamsPath,
                                                      const std::string& certificatePath,
                                                      const std::string& privateKeyPath) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    setServerContextOptions(*context);
    installServerNameCallback(*context);

    auto withPath = [](std::string text, const std::string& path) {
        boost::algorithm::replace_all(text, "%1%", path);
        return text;
    };
    if (!dhParamsPath.empty() && !pathExists(dhParamsPath)) {
        throw std::runtime_error(withPath(
            "A dhparams file specified in your config is missing. (%1%)\nYou can create it by "
            "running:\n\t$ openssl dhparam -out %1% 2048\n(Make sure that directory exists and "
            "is writable first!)",
            dhParamsPath));
    }
    if (!pathExists(certificatePath)) {
        throw std::runtime_error(withPath(
            "The SSL certificate in your config could not be found. (%1%)", certificatePath));
    }
    if (!pathExists(privateKeyPath)) {
        throw std::runtime_error(withPath(
            "The SSL private key in your config could not be found. (%1%)", privateKeyPath));
    }
    const std::string& ciphers = config_->sslAllowedCiphers;
    SSL_CTX_set_cipher_list(context->native_handle(),
                            ciphers.empty() ? kDefaultSslCiphers : ciphers.c_str());
    // asio reports library failures as boost::system::system_error, a std::runtime_error.
    context->use_certificate_chain_file(certificatePath);
    context->use_private_key_file(privateKeyPath, asio::ssl::context::pem);
    if (!dhParamsPath.empty()) {
        context->use_tmp_dh_file(dhParamsPath);
    } else {
        std::string_view pem(kBuiltinDHParamsPEM);
        context->use_tmp_dh(asio::buffer(pem.data(), pem.size()));
    }
    return context;
}

int HTTPStreamingServer::serverNameCallback(SSL* ssl, int* /*alert*/, void* arg) {
    if (arg == nullptr) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    try {
        auto* server = static_cast<HTTPStreamingServer*>(arg);
        ssl_context_ptr chosen;
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        if (name != nullptr) {
            auto it = server->vhostContexts_.find(name);
            if (it != server->vhostContexts_.end()) {
                chosen = it->second;
            }
        }
        if (!chosen) {
            chosen = server->serverContext_;
        }
        if (!chosen) {
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        SSL_set_SSL_CTX(ssl, chosen->native_handle());
        return SSL_TLSEXT_ERR_OK;
    } catch (...) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
}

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
    acceptor_.async_accept(
        [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
            self->onAccept(ec, std::move(socket));
        });
}

void HTTPStreamingServer::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
        return;
    }
    if (ec) {
        auto now = std::chrono::steady_clock::now();
        if (lastAcceptErrorLog_ == std::chrono::steady_clock::time_point{} ||
            now - lastAcceptErrorLog_ >= std::chrono::seconds(1)) {
            lastAcceptErrorLog_ = now;
            LOG(LogLevel::Error, "Failed to accept connection: {}", ec.message());
        }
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
        startAccept();
        return;
    }
    boost::system::error_code optionError;
    socket.set_option(tcp::no_delay(true), optionError);
    socket.set_option(asio::socket_base::keep_alive(true), optionError);
    if (listenSocket_.tls) {
        auto session = std::make_shared<TLSSession>(std::move(socket), this);
        session->start();
    } else {
        tls_socket_t plain(std::move(socket), serverContext_, false);
        auto factory = std::make_shared<HTTPSessionFactory>(std::move(plain), this, clientContext_);
        factory->start();
    }
    startAccept();
}
