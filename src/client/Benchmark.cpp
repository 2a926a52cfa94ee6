#include "client/Benchmark.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "client/LogSafeURL.h"
#include "logger/Logger.h"

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

tcp::endpoint parseBindAddress(const std::string& text) {
    if (text.empty()) {
        return tcp::endpoint(asio::ip::address_v4::any(), 0);
    }
    boost::system::error_code ec;
    const asio::ip::address_v6 v6 = asio::ip::make_address_v6(text, ec);
    if (!ec) {
        return tcp::endpoint(v6, 0);
    }
    const asio::ip::address_v4 v4 = asio::ip::make_address_v4(text, ec);
    if (!ec) {
        return tcp::endpoint(v4, 0);
    }
    throw std::invalid_argument("Invalid bind address: " + escapeLogValue(text));
}

}  // namespace

Benchmark::Benchmark()
    : sslContext_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls)),
      batchTimer_(mainContext_) {
    // A load generator: the certificate of the server under test is not checked.
    sslContext_->set_verify_mode(asio::ssl::verify_none);
    for (int i = 0; i < workerCount; ++i) {
        workerContexts_.push_back(std::make_shared<asio::io_context>());
        strands_.push_back(asio::make_strand(*workerContexts_.back()));
    }
}

void Benchmark::run(const std::string& url, const std::string& bindAddress, int concurrency) {
    // Before any thread exists, so that a bad address ends the run cleanly.
    bindEndpoint_ = parseBindAddress(bindAddress);
    url_ = url;
    bindAddress_ = bindAddress;
    target_ = concurrency;
    LOG(LogLevel::Info, "Starting benchmark of {}", urlForLog(url));
    LOG(LogLevel::Info, "Running with {} worker thread{}.", workerCount, "s");

    using guard_t = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<guard_t> guards;
    std::vector<std::thread> threads;
    for (auto& context : workerContexts_) {
        guards.push_back(asio::make_work_guard(*context));
        threads.emplace_back([context] { context->run(); });
    }
    guards.push_back(asio::make_work_guard(mainContext_));
    threads.emplace_back([this] { mainContext_.run(); });

    connectClient();

    for (auto& thread : threads) {
        thread.join();
    }
    guards.clear();
}

void Benchmark::connectClient() {
    const int count = std::clamp(target_.load() - connected_.load(), 0, batchSize);
    if (!bindAddress_.empty() && connected_.load() == 0) {
        LOG(LogLevel::Info, "Binding to client IP {}", escapeLogValue(bindAddress_));
    }
    for (int i = 0; i < count; ++i) {
        strand_t& strand = strands_[i % workerCount];
        auto client =
            std::make_shared<HTTPClient>(*workerContexts_[i % workerCount], &strand, sslContext_);
        // Started on its own strand; from then on its pending operations keep it alive. The
        // callbacks run inside the client's own handlers, while it is alive: they name it
        // without holding it.
        asio::post(strand, [this, client] {
            HTTPClient* self = client.get();
            client->start({.url = url_,
                           .bindEndpoint = bindEndpoint_,
                           .onHeaders = [this] { nextBatch(); },
                           .onClose = [this, self] { onClientClosed(self->status()); }});
        });
    }
}

void Benchmark::nextBatch() {
    const int reached = ++connected_;
    if (reached % batchSize != 0) {
        return;
    }
    LOG(LogLevel::Info, "{} clients connected, starting next batch in {} seconds.", reached, 1);
    asio::post(mainContext_, [this] {
        batchTimer_.expires_after(std::chrono::seconds(1));
        batchTimer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) {
                connectClient();
            }
        });
    });
}

void Benchmark::onClientClosed(int status) {
    if (status == 0 || status == 200) {
        LOG(LogLevel::Error, "HTTP client disconnected");
    } else {
        // The server answered, but not with a stream: the URL is wrong, not the load.
        LOG(LogLevel::Error, "HTTP client disconnected: {} answered with status {}",
            urlForLog(url_), status);
    }
    target_ = connected_.load();
}
