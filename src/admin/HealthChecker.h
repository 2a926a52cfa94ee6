#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "admin/BandwidthMeter.h"
#include "foundation/AsioTypes.h"

class HTTPClient;
class ServerConfig;

// What the checker watches. Read once when it starts; the configuration does not change
// while the server runs.
struct HealthCheckerSettings {
    static constexpr std::chrono::milliseconds defaultCheckInterval = std::chrono::seconds(10);

    // The replication source's health URL; empty: no probe, always healthy.
    std::string rrHealthUrl;
    // Sent as Basic credentials with an empty user name; empty: no Authorization field.
    std::string rrHealthPassword;
    // The network interface whose outgoing bandwidth is measured; empty: none.
    std::string nic;
    // Time between checks; the first check comes after three tenths of it (3 of 10 s).
    std::chrono::milliseconds checkInterval = defaultCheckInterval;
    std::string netDevPath = "/proc/net/dev";

    // The health-checker settings of the configuration. The environment variable
    // ZORVIK_HEALTH_CHECK_INTERVAL_MS (a positive number of milliseconds) replaces the check
    // interval, so that tests need not wait 10 seconds a check.
    static HealthCheckerSettings fromServerConfig(const ServerConfig& config);
};

// Background health service: whether the replication source answers its health URL, and how
// much the server sends on the configured network interface. Both are checked on a thread and
// io_context of its own, 3 seconds after start and then every 10 seconds; the health
// endpoints read the results, which may be up to one check period old.
//
// The probe is a streaming GET that follows at most 5 redirects. Only a 200 head counts as
// healthy, and the request is ended as soon as that head is in: a health URL that streams
// must not hold one more connection every check. Every other end of the request (no answer,
// another status, too many redirects) counts as unhealthy. A probe still running at the next
// check is not waited for.
//
// Threads: start() and stop() from the thread that runs the server; isHealthy(),
// bandwidthMbps() and isOverCapacity() from any thread. Everything else runs on the checker's
// thread.
class HealthChecker {
  public:
    // Redirects a probe follows before it ends as unhealthy.
    static constexpr int maxProbeRedirects = 5;

    // The server's instance, made on first use and destroyed at exit (stopping it first).
    static HealthChecker& instance();

    // Tests make instances of their own; the server uses instance().
    HealthChecker();
    ~HealthChecker();
    HealthChecker(const HealthChecker&) = delete;
    HealthChecker& operator=(const HealthChecker&) = delete;

    // Starts the checker thread with the settings of the configuration (or the given ones).
    // Once only: a checker that runs or has been stopped ignores further calls.
    void start(const ServerConfig& config);
    void start(HealthCheckerSettings settings);
    // Stops the checks and joins the thread; a probe under way is abandoned. Safe to call
    // more than once, and on a checker never started.
    void stop();

    // Whether the last probe got a 200 head (true before the first probe and without a
    // health URL).
    bool isHealthy() const;
    // The measured outgoing bandwidth in Mbit/s (2^20 bits per second); 0 until measured.
    float bandwidthMbps() const;
    // Whether the measured bandwidth is above the limit (in Mbit/s; 0 or less: no limit).
    bool isOverCapacity(int64_t limitMbps) const;

  private:
    void run();
    void waitForTick(std::chrono::milliseconds delay);
    void onTimer();
    void probeRelayHealth();
    void onProbeResponse(HTTPClient& client);
    void onProbeComplete(HTTPClient& client);
    void sampleBandwidth();

    std::thread thread_;
    boost::asio::io_context ioContext_;
    strand_t strand_;
    boost::asio::steady_timer timer_;
    HealthCheckerSettings settings_;
    std::string logURL_;  // the health URL as logs show it
    BandwidthMeter meter_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> healthy_{true};
    float bandwidthMbps_ = 0;  // guarded by mutex_
    mutable std::shared_mutex mutex_;
    // Peer verification against the system's trusted roots.
    ssl_context_ptr tlsContext_;
    // No local address wish: the system picks one for each probe.
    boost::asio::ip::tcp::endpoint bindEndpoint_{boost::asio::ip::address_v4::any(), 0};
};
