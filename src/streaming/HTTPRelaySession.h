#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "audio/IcyStreamReader.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/SourceStartWaiters.h"

class HTTPClient;

// What a relay pulls, and whether it was started on demand (requests then wait for its first
// stream: waitUntilStarted).
struct RelaySetup {
    SourceSessionSetup source;
    std::string url;
    bool onDemand = false;
};

// A source that the server feeds itself: it pulls another server's stream with the streaming
// client, takes the in-band titles out of it and writes the audio into its mount's ring, so
// listeners see an ordinary source.
//
// A check runs every interval (5 s) while the session lives: when the upstream connection has
// ended, a persistent relay reconnects (for ever), an on-demand relay reconnects until it has
// been down for more than four intervals (20 s), and one that never connected gives up at
// the first check. Between a drop and the next connection the session stays in the source map
// but is not connected; its listeners stay on the ring (or move to the fallback), and the new
// stream continues the ring after a whole frame.
//
// An upstream that breaks the stream's framing (a metadata length byte of 0x80 or more, an
// icy-metaint that is no number) is dropped like one that went away: same drop handling,
// same reconnection schedule.
//
// Everything runs on the strand of the server it was made with: the client's callbacks, the
// check timer and the start. The requests waiting for the stream (waiters_) have their own
// lock: a request on another server's strand may join them.
class HTTPRelaySession : public HTTPSourceSession {
  public:
    static constexpr uint64_t kNimbleRingSize = 1048576;
    // Checks of the upstream connection; ZORVIK_RELAY_CHECK_INTERVAL_MS shortens it for tests.
    static std::chrono::milliseconds checkInterval();

    explicit HTTPRelaySession(RelaySetup setup);
    ~HTTPRelaySession() override;

    void start() override;
    void close() override;
    bool isConnected() const override;
    void disconnect(bool noFallback) override;

    const std::string& url() const { return url_; }

    // An on-demand relay whose first stream has neither come nor failed yet keeps the
    // request: onReady once the stream is usable, onFailure when it does not come. Both run on
    // this relay's strand. Any thread.
    bool waitUntilStarted(std::function<void()> onReady, std::function<void()> onFailure) override;

  protected:
    void onBadOggHeaderSync() override;

  private:
    std::shared_ptr<HTTPRelaySession> sharedRelay();
    void connect();
    void startClient();
    void armCheckTimer();
    void onConnected();
    void onData(const uint8_t* data, size_t length);
    void onDisconnected();
    void onCheckTimer(const boost::system::error_code& ec);
    void giveUp();
    // A fault in the upstream's framing: the connection is given up and handled as a drop.
    void dropUpstream();
    void resetStreamState();
    // Settle the waiting requests (once; later calls find none).
    void runReady();
    void runFailure();
    void moveListenersAfterDrop();
    // The nearest Active source along the mount's fallback chain (at most 5 steps).
    std::shared_ptr<HTTPSourceSession> fallbackSource() const;

    std::string url_;
    std::string logUrl_;
    bool onDemand_;
    std::shared_ptr<HTTPClient> client_;
    bool connectionOpen_ = false;
    boost::asio::steady_timer checkTimer_;
    std::chrono::milliseconds droppedTime_{0};
    bool everConnected_ = false;
    // The stream was announced to the waiters (strand only; spares the lock per read).
    bool readyAnnounced_ = false;
    SourceStartWaiters waiters_;
    IcyStreamReader icy_;
    IcyStreamReader::Sink icySink_;
    bool oggStream_ = false;
    std::string lastFormatKey_;
    boost::asio::ip::tcp::endpoint bindEndpoint_{boost::asio::ip::address_v4::any(), 0};
};
