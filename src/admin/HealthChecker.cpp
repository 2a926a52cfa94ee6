/*
 * Probes the replication source's health URL and samples a network interface's transmit counter,
 * on a thread and io_context of the checker's own. start copies the settings and launches the
 * thread, whose run arms the first tick. Each onTimer on the strand starts an asynchronous
 * HTTPClient probe, takes a bandwidth reading, then rearms. Probe callbacks record the result in
 * the atomic healthy_, and readings go into bandwidthMbps_ under the shared mutex that the getters
 * take from other threads. stop sets stopped_, cancels the timer on the strand, stops the context
 * and joins the thread.
 */
#include "admin/HealthChecker.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "client/HTTPClient.h"
#include "client/LogSafeURL.h"
#include "foundation/Base64.h"
#include "foundation/EnvironmentSetting.h"
#include "foundation/ServerConfig.h"
#include "frontend/FrontendTimeouts.h"
#include "frontend/ServerContext.h"
#include "logger/Logger.h"

namespace asio = boost::asio;

namespace {

// An absent or unreadable file reads as empty.
std::string readWholeFile(const std::string& path) {
    // Binary mode keeps the text byte for byte; a file that fails to open gives an empty range, so
    // the count becomes 0.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

HealthCheckerSettings HealthCheckerSettings::fromServerConfig(const ServerConfig& config) {
    HealthCheckerSettings settings;
    settings.rrHealthUrl = config.rrHealthUrl;
    settings.rrHealthPassword = config.rrHealthPassword;
    settings.nic = config.healthCheckerNic;
    settings.checkInterval = millisecondsFromEnvironment(
        "ZORVIK_HEALTH_CHECK_INTERVAL_MS", HealthCheckerSettings::defaultCheckInterval);
    return settings;
}

HealthChecker& HealthChecker::instance() {
    static HealthChecker checker;
    return checker;
}

// ioContext_, strand_ and timer_ are declared in that order, which these initializers need: the
// strand is made on the context and the timer on the strand.
HealthChecker::HealthChecker()
    : strand_(asio::make_strand(ioContext_)),
      timer_(strand_),
      tlsContext_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client)) {
    tlsContext_->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    tlsContext_->set_options(SSL_OP_ALL);
    addSystemRootCertificates(*tlsContext_);
}

HealthChecker::~HealthChecker() {
    stop();
}

void HealthChecker::start(const ServerConfig& config) {
    start(HealthCheckerSettings::fromServerConfig(config));
}

void HealthChecker::start(HealthCheckerSettings settings) {
    // A stopped checker's io_context has been stopped and would return from run at once, so it is
    // not started again.
    if (thread_.joinable() || stopped_.load()) {
        return;
    }
    settings_ = std::move(settings);
    logURL_ = urlForLog(settings_.rrHealthUrl);
    // Rebuilt with the real interval, since the meter divides each counter rise by it.
    meter_ = BandwidthMeter(settings_.checkInterval);
    thread_ = std::thread([this] { run(); });
}

void HealthChecker::stop() {
    if (!stopped_.exchange(true)) {
        // A tick already queued finds the flag and returns; the timer belongs to the strand.
        asio::post(strand_, [this] { timer_.cancel(); });
        ioContext_.stop();
    }
    // Skipped on the checker's own thread, where join would throw instead of waiting.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

bool HealthChecker::isHealthy() const {
    std::shared_lock lock(mutex_);
    return healthy_.load();
}

float HealthChecker::bandwidthMbps() const {
    std::shared_lock lock(mutex_);
    return bandwidthMbps_;
}

bool HealthChecker::isOverCapacity(int64_t limitMbps) const {
    return exceedsBandwidthLimit(bandwidthMbps(), limitMbps);
}

void HealthChecker::run() {
    // The default 10000 ms gives a first tick after 3000 ms.
    waitForTick(settings_.checkInterval * 3 / 10);
    ioContext_.run();
}

void HealthChecker::waitForTick(std::chrono::milliseconds delay) {
    timer_.expires_at(saturatingDeadline(delay));
    timer_.async_wait(
        asio::bind_executor(strand_, [this](const boost::system::error_code&) { onTimer(); }));
}

void HealthChecker::onTimer() {
    if (stopped_.load()) {
        return;
    }
    // A wait that ends before its expiry, as a cancelled one does, runs no checks but still
    // rearms.
    if (std::chrono::steady_clock::now() >= timer_.expiry()) {
        probeRelayHealth();
        sampleBandwidth();
    }
    waitForTick(settings_.checkInterval);
}

void HealthChecker::probeRelayHealth() {
    if (settings_.rrHealthUrl.empty()) {
        healthy_.exchange(true);
        return;
    }
    auto headers = std::make_shared<HeaderMap>();
    if (!settings_.rrHealthPassword.empty()) {
        (*headers)["Authorization"] = "Basic " + base64Encode(":" + settings_.rrHealthPassword);
    }
    // The client runs on the checker's context and strand, so its callbacks never race onTimer
    // over settings_ or logURL_.
    auto client = std::make_shared<HTTPClient>(ioContext_, &strand_, tlsContext_);
    client->setMaxRedirects(maxProbeRedirects);
    // The client keeps itself alive while it works; the callbacks must not keep it.
    std::weak_ptr<HTTPClient> weak = client;
    client->start({.url = settings_.rrHealthUrl,
                   .bindEndpoint = bindEndpoint_,
                   .extraHeaders = std::move(headers),
                   .onHeaders =
                       [this, weak] {
                           if (auto probe = weak.lock()) {
                               onProbeResponse(*probe);
                           }
                       },
                   .onClose =
                       [this, weak] {
                           if (auto probe = weak.lock()) {
                               onProbeComplete(*probe);
                           }
                       },
                   .onData = [](const uint8_t*, std::size_t) {}});
}

void HealthChecker::onProbeResponse(HTTPClient& client) {
    const int status = client.status();
    // The head is all the probe needs: a streaming health URL would otherwise keep this
    // connection for as long as it sends.
    client.stop({});
    // Cleared before the result is recorded, so that this probe does not also reach
    // onProbeComplete, which always marks it unhealthy.
    client.clearCallbacks();
    // The cast sends a negative status past 400, onto the failure branch. Only a change back to
    // healthy is logged, while each failure is logged.
    if (static_cast<unsigned>(status) < 400) {
        if (!healthy_.exchange(true)) {
            LOG(LogLevel::Error, "Relay health check succeeded - HTTP response code: {}", status);
        }
    } else {
        LOG(LogLevel::Error, "Relay health check failed - HTTP response code: {}", status);
        healthy_.exchange(false);
    }
}

void HealthChecker::onProbeComplete(HTTPClient& client) {
    // Without a 200 head, whatever came last: no answer, an error status, a status that is
    // not followed (304, 307), or one redirect too many.
    const int status = client.status();
    client.clearCallbacks();
    // Status 0: the probe ended without any response head.
    if (status == 0) {
        LOG(LogLevel::Error, "Relay health check failed - No response from {}", logURL_);
    } else {
        LOG(LogLevel::Error, "Relay health check failed - HTTP response code: {} from {}", status,
            logURL_);
    }
    healthy_.exchange(false);
}

void HealthChecker::sampleBandwidth() {
    if (settings_.nic.empty()) {
        return;
    }
    const float mbps =
        meter_.addReading(transmittedBytes(readWholeFile(settings_.netDevPath), settings_.nic));
    // The file is read and parsed before the lock is taken, so readers wait only for the store.
    std::unique_lock lock(mutex_);
    bandwidthMbps_ = mbps;
}
