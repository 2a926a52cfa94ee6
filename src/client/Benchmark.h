#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "client/HTTPClient.h"
#include "foundation/AsioTypes.h"

// Load generator selected by --bench: opens streaming GETs to one URL, as listeners would,
// in batches of at most 1000 with a second between batches, until the requested number is
// connected or the first connection is lost, and keeps them open. Progress shows only in
// log lines; the run lasts until the process is ended.
class Benchmark {
  public:
    Benchmark();
    Benchmark(const Benchmark&) = delete;
    Benchmark& operator=(const Benchmark&) = delete;

    // Blocks for the life of the process. A bind address that is neither an IPv6 address
    // (a scope suffix allowed) nor an IPv4 address raises before any thread or connection
    // is started.
    void run(const std::string& url, const std::string& bindAddress, int concurrency);

  private:
    static constexpr int workerCount = 16;
    static constexpr int batchSize = 1000;

    // One batch: as many new connections as the target still needs, at most a batch.
    void connectClient();
    // A connection's response head arrived.
    void nextBatch();
    // A connection ended, or failed before its head: the ramp grows no further. `status`:
    // that of the connection's last status line, 0 when none came.
    void onClientClosed(int status);

    std::string url_;
    std::string bindAddress_;
    boost::asio::ip::tcp::endpoint bindEndpoint_;
    boost::asio::io_context mainContext_;
    std::vector<std::shared_ptr<boost::asio::io_context>> workerContexts_;
    std::vector<strand_t> strands_;
    ssl_context_ptr sslContext_;
    std::atomic<int> connected_{0};
    std::atomic<int> target_{0};
    // Touched on the main context's thread only.
    boost::asio::steady_timer batchTimer_;
};
