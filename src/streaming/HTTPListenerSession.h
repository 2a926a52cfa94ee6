#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "ads/MidrollAd.h"
#include "audio/LoopPacer.h"
#include "audio/StreamAudioBufferReader.h"
#include "foundation/AtomicSharedPtr.h"
#include "foundation/HandlerMemory.h"
#include "frontend/HTTPSession.h"
#include "streaming/ListenerAdPlayback.h"
#include "streaming/ListenerPlaybackState.h"
#include "streaming/ListenerWritePipe.h"
#include "streaming/PacingWheel.h"

class HTTPSourceSession;

// What a listener session is made from besides its connection: the admitted request and
// what admission decided.
struct ListenerSessionSetup {
    SessionRequest request{};
    std::shared_ptr<HTTPSourceSession> source{};
    uint64_t icyMetadata = 0;  // the request asked for title blocks (not 0)
    bool headRequest = false;
    std::string queryString{};
    uint64_t listenerId = 0;
    ReaderStartMode startMode = ReaderStartMode::Medium;
};

// One listener connection receiving a mount's live stream over HTTP.
//
// After the response head it runs a paced send loop: every pacing interval it copies what the
// source has newly written into the ring (less a small margin behind the live edge) into a
// pooled block and hands it to its write pipe, which inserts an ICY title block at every
// metadata point and writes the lot with one gathered write. The session decides what to send
// next (live audio, the Ogg header pages, a midroll ad, a pre- or postroll chunk from its ad
// playback) and when; the pipe keeps exactly one write in flight and the actions deferred
// behind it.
//
// The intervals come from the pacing wheel of the listener's strand, which visits it from
// start() to close(); a visit also closes a listener whose last completed write (or start) is
// older than the inactivity timeout. The wheel holds no reference: a visit runs while the
// registry or the pending wait for the peer's input holds the session, and a closed session
// leaves the wheel at its next visit (or when destroyed).
// A listener too slow for the stream is lapped by the source; its reader then re-syncs to a
// frame near the live edge, so it loses audio but never receives a spliced frame.
//
// Threads: everything but the calls marked "any thread" runs on the listener's strand.
class HTTPListenerSession : public HTTPSession,
                            public PacedEntry,
                            private ListenerWritePipe::Owner {
  public:
    HTTPListenerSession(tls_socket_t socket, ListenerSessionSetup setup);
    ~HTTPListenerSession() override;

    void start() override;
    void close() override;
    void onClosed(const AccessLogEntry& entry) override;
    // Arms the end-of-stream countdown so that a pending action starts at the end of the
    // current audio frame; the base form switches at once.
    virtual void finishCurrentFrame();

    // The source this listener currently reads (any thread).
    std::shared_ptr<HTTPSourceSession> source() const { return sharedSource_.load(); }
    uint64_t listenerId() const { return listenerId_; }
    bool isRelayClient() const { return relayClient_; }
    uint64_t metadataInterval() const { return pipe_.metadataInterval(); }
    int32_t sendIntervalMs() const { return sendIntervalMs_; }
    int32_t holdBackBytes() const { return holdBackBytes_; }
    ListenerPlaybackState playbackState() const { return playbackState_; }
    uint64_t bytesWritten() const { return bytesSent_; }
    int64_t getStartTime() const { return startTime_; }

    // A midroll ad for this listener (any thread; posted onto the listener's strand).
    void postInsertAd(std::shared_ptr<const MidrollAd> ad);

    // Failover and take-over: moves the listener to another source at a frame boundary
    // (posted onto the listener's strand).
    virtual void moveToSource(std::shared_ptr<HTTPSourceSession> target);

    std::shared_ptr<HTTPListenerSession> sharedFromThis();

    // The title for the next metadata block.
    std::shared_ptr<const std::string> currentTitle() const;

  protected:
    // The local end of the connection, which the listener_remove webhook reports. A session
    // without a connection of its own (an HLS player) gives that of the request that made it.
    virtual boost::asio::ip::tcp::endpoint localEndpoint(boost::system::error_code& ec) const;
    uint32_t maxDurationSeconds() const { return maxDurationSeconds_; }
    void sendResponseHead();
    // Completion of the head: a HEAD request ends here; otherwise the preroll decision.
    virtual void onHeadersSent();
    // The live stream, or the source's running ad break from the ad playing now.
    void startStreaming();
    // The live stream at once, without joining a running ad break.
    void startLiveStream();
    void sendNext(const boost::system::error_code& ec);
    void onPacingDue(int64_t tickNanos) override;
    // Reads and drops what the peer sends after its request, so that its closing is seen.
    void discardClientInput();
    void dropClientInput();
    void alignReader(bool newListener);
    // The start burst of a listener on a looping file: the same as on a live mount.
    uint64_t loopStartBurst() const;
    // Reached the listening-time limit: the postroll decision (or the end of the session).
    virtual void onDurationLimit();
    void decidePreroll();
    void insertAd(std::shared_ptr<const MidrollAd> ad);
    void onMoveToSource(std::shared_ptr<HTTPSourceSession> target);
    void switchToSource(std::shared_ptr<HTTPSourceSession> target);
    // The listener_remove webhook of the current source's mount, when it has one.
    void notifyRemovalIfConfigured();
    void notifyListenerRemove(const std::string& mount, const std::string& url);

  private:
    // The ad playback drives the send loop while an ad plays.
    friend class ListenerAdPlayback;

    // ListenerWritePipe::Owner
    std::shared_ptr<const std::string> pipeTitle() const override { return currentTitle(); }
    void onPipeProgress() override { noteProgress(); }
    void onPipeWritten(PipePayload payload, std::size_t bytes) override;
    void onPipeIdle(PipePayload payload, PipeNext next) override;
    void onPipeError(const boost::system::error_code& ec) override { onIoError(ec); }
    bool pipeClosed() const override { return closed_.load(); }
    std::shared_ptr<void> pipeKeepAlive() override { return shared_from_this(); }
    tls_socket_t& pipeSocket() override { return socket_; }
    strand_t& pipeStrand() override { return *strand_; }

    void limitUnsentBytes();
    void noteProgress();
    void followCodec();
    enum class OggHeaderStep { Wait, Writing, NotNeeded };
    // Writes the source's Ogg header pages when the listener needs them; Wait while the
    // source is still collecting them.
    OggHeaderStep sendOggHeaderPages();
    ListenerAdPlayback& adPlayback();
    // Forgets the queued midroll ads; a listener playing one goes back to live audio.
    void dropMidrollAds();

    // Replaced when the listener moves to another ring.
    std::optional<StreamAudioBufferReader> reader_;
    // Caps the steps of a listener on a looping file at the stream rate.
    LoopPacer loopPacer_;
    std::shared_ptr<HTTPSourceSession> source_;
    AtomicSharedPtr<HTTPSourceSession> sharedSource_;
    std::shared_ptr<StrandPacingWheel> pacer_;
    std::string queryString_;
    uint64_t listenerId_ = 0;
    // Stream bytes still to drop after the header pages: the reader started inside them.
    uint64_t skipAfterHeaders_ = 0;
    // A visit closes the listener from this time on: the inactivity timeout after the last
    // completed write (or the start), or the end of a midroll ad's slot plus 15 s.
    int64_t deadline_ = 0;
    int32_t sendIntervalMs_ = 300;
    int32_t holdBackBytes_ = 1024;
    uint32_t maxDurationSeconds_ = 0;
    AudioFormat audioFormat_ = AudioFormat::MPEG;
    ReaderStartMode startMode_ = ReaderStartMode::Medium;
    ListenerPlaybackState playbackState_ = ListenerPlaybackState::Live;
    bool headRequest_ = false;
    bool sendOggHeaders_ = false;
    bool relayClient_ = false;
    bool codecKnown_ = false;
    // The send loop runs (the head is out); a source switch before then leaves the start
    // of the loop to the head's completion.
    bool streaming_ = false;

    // The one write chain of the connection: gather list, title blocks, deferred action.
    ListenerWritePipe pipe_;
    // Made at the listener's first ad.
    std::unique_ptr<ListenerAdPlayback> ads_;

    // The peer's input over TLS is read into this and dropped.
    std::array<char, 16> clientReadBuffer_{};
};
