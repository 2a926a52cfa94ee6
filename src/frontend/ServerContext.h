#pragma once

#include <cstdint>
#include <memory>

#include "foundation/AsioTypes.h"
#include "foundation/ConfigRecords.h"
#include "frontend/ServerConnections.h"
#include "stats/RedisSettings.h"

class RealtimeStatsCollector;
class RequestHandlerTable;
class ServerConfig;

// Replaces the context's certificate store with the system's trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR name others). The roots are loaded once: every context given them shares one
// store (one per value of those variables), so nothing may add certificates to a context's
// store after this call. Thread-safe: the stores are made under a lock, and OpenSSL locks a
// store while it looks certificates up, so contexts on any thread may use it at once.
void addSystemRootCertificates(boost::asio::ssl::context& context);

// What a connection and the objects it makes need of the server that accepted it: the worker's
// io_context and strand, the TLS contexts, the configuration, the handler table and the start
// time. The acceptor itself, HTTPStreamingServer, is one; code that only uses these includes
// this header, not the acceptor's.
//
// Everything here is set in the constructor and not changed afterwards (the TLS contexts are
// configured before the first connection), so any thread may read it; the strand is what the
// connections of this server run on. The list of open connections guards itself.
class ServerContext {
  public:
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    ssl_context_ptr getClientContext() const { return clientContext_; }
    ssl_context_ptr getDefaultContext() const { return serverContext_; }

    boost::asio::io_context& getIoContext() { return ioContext_; }
    strand_t& getStrand() { return strand_; }
    const ListenSocketConfig& getListenSocket() const { return listenSocket_; }
    const ServerConfig& config() const { return *config_; }
    const RequestHandlerTable& handlers() const { return *handlers_; }
    int64_t getStartTime() const { return startTime_; }
    // The open connections of this server (see ServerConnections for the threads).
    ServerConnections& connections() { return connections_; }

    // The listening-time statistics of the calling worker thread (made on first use, on this
    // server's strand); null when no Redis server is configured. Call only from this server's
    // own thread: the collector lives as long as the thread.
    std::shared_ptr<RealtimeStatsCollector> realtimeStatsCollector() const;

  protected:
    // Without a handler table every request is answered as if nothing were registered.
    ServerContext(boost::asio::io_context& ioContext, const ListenSocketConfig& listenSocket,
                  std::shared_ptr<const ServerConfig> config,
                  std::shared_ptr<const RequestHandlerTable> handlers);
    ~ServerContext();

    boost::asio::io_context& ioContext_;
    ssl_context_ptr clientContext_;
    // The default server context, shared by every server of the process (ServerTLSContexts).
    ssl_context_ptr serverContext_;
    strand_t strand_;
    std::shared_ptr<const ServerConfig> config_;
    std::shared_ptr<const RequestHandlerTable> handlers_;
    ListenSocketConfig listenSocket_;
    RedisSettings redisSettings_;
    int64_t startTime_;
    ServerConnections connections_;
};
