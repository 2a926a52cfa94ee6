#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "foundation/AsioTypes.h"
#include "foundation/HeaderFields.h"

class ServerConfig;

// The server TLS contexts of the process: the default one and one per virtual host, made once
// and shared by the acceptors of every listen socket on every worker. Every TLS connection
// starts on the default context, whose session cache and ticket keys (SessionTicketKeys) are
// therefore the ones every resumption uses, whichever worker accepts it.
//
// The context is chosen from the name the client asks for (SNI) as soon as its ClientHello is
// in, before a session is looked up: a virtual host's when its name matches without regard to
// case, else the default one. A session is bound to that name (its session id context is a
// digest of the name in lower case), so a session made under one name never resumes under
// another: the handshake is a full one instead.
//
// Threads: made before any connection and only read afterwards; an SSL_CTX may be used from
// several threads at once (OpenSSL locks its session cache and counters itself).
class ServerTLSContexts {
  public:
    // With `tls`, the default and per-host contexts are built from the configuration's
    // certificates (failures are logged, and leave the bare default context, or the default
    // one for a host); without, only the bare default context, and no TLS path is read.
    ServerTLSContexts(const ServerConfig& config, bool tls);
    ServerTLSContexts(const ServerTLSContexts&) = delete;
    ServerTLSContexts& operator=(const ServerTLSContexts&) = delete;

    const ssl_context_ptr& defaultContext() const { return default_; }
    // Why the default context has no certificate (the message naming the file), or empty.
    // Every TLS listen socket starts its connections on it, so with a fault their handshakes
    // fail, except those asking for a virtual host that has its own.
    const std::string& defaultContextFault() const { return defaultFault_; }
    // A virtual host's context when `name` is one (without regard to case), else the default.
    const ssl_context_ptr& contextFor(std::string_view name) const;

    // The largest certificate, key or DH parameter file read, in bytes: far more than a
    // certificate chain takes.
    static constexpr std::size_t kLargestFile = 1024 * 1024;

    // A server context from the files, each a regular file of at most kLargestFile bytes;
    // throws std::runtime_error with a message naming the file.
    ssl_context_ptr createTLSContext(const std::string& dhParamsPath,
                                     const std::string& certificatePath,
                                     const std::string& privateKeyPath) const;

    // OpenSSL's callbacks, with the contexts as their argument.
    static int clientHelloCallback(SSL* ssl, int* alert, void* arg);
    static int serverNameCallback(SSL* ssl, int* alert, void* arg);

  private:
    void setupTLS(const ServerConfig& config);
    void prepareContext(boost::asio::ssl::context& context) const;

    std::string ciphers_;
    ssl_context_ptr default_;
    std::string defaultFault_;
    std::map<std::string, ssl_context_ptr, HostNameLess> vhosts_;
};
