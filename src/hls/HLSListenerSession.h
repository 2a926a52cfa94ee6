#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "streaming/HTTPListenerSession.h"

// Keep-alive of an HLS player between playlist requests: at least `floor` (45 s after the
// first media playlist, 20 s after each later one) and at least three target durations, so a
// player of a low-bitrate stream, which reloads the playlist about once a target duration, is
// never dropped and added again between two reloads. ZORVIK_HLS_SESSION_TIMEOUT_MS (tests)
// replaces both floors.
std::chrono::seconds hlsKeepAlive(bool firstRequest, int targetDuration);

// What an HLS player's listener entry is made from: the request that authorised it.
struct HLSListenerSetup {
    SessionRequest request;  // its fields with the webhook's reply fields
    std::shared_ptr<HTTPSourceSession> source;
    std::string queryString;
    uint64_t lsid = 0;
    boost::asio::ip::tcp::endpoint remote;  // the player's connection
    boost::asio::ip::tcp::endpoint local;
    std::chrono::seconds keepAlive{45};
};

// An HLS player in the listener registry: a listener without a connection of its own, so
// that limits, status documents and the listener_remove webhook count HLS players like
// stream listeners. It sends nothing; each playlist request with its lsid keeps it alive, and
// it closes (webhook, registry removal, access-log line) when the keep-alive lapses, when its
// time limit is reached, or when the registry closes it.
class HLSListenerSession : public HTTPListenerSession {
  public:
    explicit HLSListenerSession(HLSListenerSetup setup);

    // Arms the first keep-alive; writes nothing and reads no audio.
    void start() override;
    // A playlist request with this lsid: the time limit is checked and the deadline moved to
    // now + keepAlive, unless it has lapsed already. Any thread.
    void keepAlive(std::chrono::seconds keepAlive);
    // Closes the session once its time limit (max-listener-duration or the webhook's
    // icecast-auth-timelimit) has passed.
    void checkTimeLimit();
    // No frame is ever in flight.
    void finishCurrentFrame() override;
    // A take-over of the same mount keeps the player; a move to another mount (a fallback)
    // ends it: its lsid belongs to the mount it asked for.
    void moveToSource(std::shared_ptr<HTTPSourceSession> target) override;

    std::shared_ptr<HLSListenerSession> sharedFromThis();

  protected:
    // The local end of the playlist request that made the session.
    boost::asio::ip::tcp::endpoint localEndpoint(boost::system::error_code& ec) const override;

  private:
    std::chrono::seconds firstKeepAlive_;
    const boost::asio::ip::tcp::endpoint local_;
};
