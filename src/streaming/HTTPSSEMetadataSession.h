#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "frontend/HTTPSession.h"

class HTTPSourceSession;

// A client following a mount's title. With "text/event-stream" in its "accept" header it gets
// one server-sent event with the current title at once and one after every title change, and
// the stream is closed after sseIdleTimeout() without an event; otherwise it gets the title
// once as JSON and the connection closes.
//
// The source calls sendEvent() from whatever thread changed the title, with its own mutex
// held; the call only posts onto this session's strand. Everything else (the writes, the idle
// timer, closing) runs on that one strand, with one write in flight: title changes during a
// write are queued as one, and when the write completes one more event carries the newest.
class HTTPSSEMetadataSession : public HTTPSession {
  public:
    // The request that asked for the events, and the source whose titles they carry.
    struct Setup {
        SessionRequest request{};
        std::shared_ptr<HTTPSourceSession> source{};
    };

    HTTPSSEMetadataSession(tls_socket_t socket, Setup setup);
    ~HTTPSSEMetadataSession() override;

    // Event stream or single JSON reply, by the request's "accept" header. Must run on the
    // session's strand (the request handler's).
    void start() override;
    void close() override;

    // The title changed to `title`: an event follows on the strand. Safe from any thread,
    // also with the source's mutex held.
    void sendEvent(std::shared_ptr<const std::string> title);
    // Ends the session once; with unregister it also leaves the source's subscriber map.
    // Runs on the strand.
    void shutdown(bool unregister);
    // The source went away (it empties its subscriber map itself): the session closes on its
    // strand without touching the source's map.
    void sourceDisconnected();

    uint64_t subscriberKey() const { return subscriberKey_; }
    std::shared_ptr<HTTPSSEMetadataSession> sharedFromThis();

  private:
    void startEventStream();
    void onHeadersWritten();
    void sendJsonOnce();
    void writeEvent(std::shared_ptr<const std::string> title);
    void onEventWritten(const boost::system::error_code& ec, std::size_t bytes);
    void armIdleTimer();
    void onIdleTimer(const boost::system::error_code& ec);
    std::shared_ptr<const std::string> currentTitle() const;

    std::shared_ptr<HTTPSourceSession> source_;  // released at shutdown, on the strand
    uint64_t subscriberKey_;
    boost::asio::steady_timer idleTimer_;
    std::string eventBuffer_;  // the event being written; unchanged until the write completes
    bool streaming_ = false;   // the event-stream head has been written
    bool writing_ = false;
    // The title of the event being written (or last written), and the newest title that
    // arrived meanwhile. The same snapshot (one title change) is never sent twice.
    std::shared_ptr<const std::string> lastSent_;
    std::shared_ptr<const std::string> pending_;
};
