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
#include "audio/IcyMetadata.h"
#include "audio/ListenerWriteChunk.h"
#include "audio/LoopPacer.h"
#include "audio/StreamAudioBufferReader.h"
#include "foundation/HandlerMemory.h"
#include "frontend/HTTPSession.h"
#include "streaming/ListenerPlaybackState.h"
#include "streaming/PacingWheel.h"

class HTTPSourceSession;
namespace vemo {
struct async_stream_file;
}

// What only a listener that plays an ad needs; made at its first ad.
struct ListenerAdState {
    // Midroll ads ready to play, in the order of their slots; the front one plays once its
    // slot has started (live audio goes on until then).
    std::deque<std::shared_ptr<const MidrollAd>> queue;
    // The front ad has started: it is sent to its end even when its slot ends first.
    bool frontStarted = false;
    // Bytes of the playing midroll ad already taken.
    uint64_t offset = 0;
    // The pre- or postroll file being sent, its chunk and what runs after the file.
    std::shared_ptr<vemo::async_stream_file> file;
    std::string chunk;
    std::size_t chunkSent = 0;
    bool chunkInFlight = false;
    std::function<void()> fileDone;
    // The postroll was asked for once; the send step goes on until it starts.
    bool postrollRequested = false;
    // Wakes the listener at the end of the playing midroll ad's slot (made at first use);
    // `waking` while that wait is pending.
    std::unique_ptr<boost::asio::steady_timer> wake;
    bool waking = false;
};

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
// pooled block, inserts an ICY title block at every metadata point and writes the lot with one
// gathered write. Exactly one write is in flight at a time; the bytes it refers to (the pooled
// block, the Ogg header pages snapshot, the title block) stay untouched until it completes.
//
// The intervals come from the pacing wheel of the listener's strand, which visits it from
// start() to close(); a visit also closes a listener whose last completed write (or start) is
// older than the inactivity timeout. The wheel holds no reference: a visit runs while the
// registry or the pending wait for the peer's input holds the session, and a closed session
// leaves the wheel at its next visit (or when destroyed).
// A listener too slow for the stream is lapped by the source; its reader then re-syncs to a
// frame near the live edge, so it loses audio but never receives a spliced frame.
class HTTPListenerSession : public HTTPSession, public PacedEntry {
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
    uint64_t metadataInterval() const { return metadataInterval_; }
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
    void onWriteComplete(const boost::system::error_code& ec, std::size_t written);
    // Runs the pending action (endOfStreamCallback_) when it is due: the countdown to the end
    // of the frame has run out (or there was no frame end to wait for) and no write is in
    // flight, since the action writes on its own. Otherwise the completion of the write that
    // ends the countdown runs it. True when it ran.
    bool runPendingAction();
    // Reads and drops what the peer sends after its request, so that its closing is seen.
    void discardClientInput();
    void dropClientInput();
    void alignReader(bool newListener);
    // The start burst of a listener on a looping file: the same as on a live mount.
    uint64_t loopStartBurst() const;
    // Reached the listening-time limit: the postroll decision (or the end of the session).
    virtual void onDurationLimit();

    // ---- ad playback (preroll, midroll, postroll)
    void decidePreroll();
    // Runs then with the local file of an ad URL: a remote one through the ad cache (an
    // empty path when it could not be fetched), a local one under the web root (a path that
    // does not resolve there closes the session instead).
    void withAdFile(const std::string& url, void (HTTPListenerSession::*then)(const std::string&));
    // Places a local ad path under the web root; false when it does not exist there.
    bool resolveAdPath(std::string& path) const;
    void playPreroll(const std::string& path);
    void playPostroll(const std::string& path);
    // Arms the postroll to start at the end of the current frame.
    void armPostroll(const std::string& path);
    // Sends the ad file at path with title blocks at the metadata points, then completion;
    // false when the file does not open.
    bool streamAdFile(const std::string& path, std::function<void()> completion);
    void readAdChunk();
    void insertAd(std::shared_ptr<const MidrollAd> ad);
    // Milliseconds since the start of the source's ad break.
    int64_t adBreakElapsedMs() const;
    // Drops the queued ads whose slots ended before they could start.
    void skipPassedAds();
    // A live listener whose first queued ad's slot has started arms the midroll.
    void startMidrollWhenDue();
    void beginMidrollPlayback();
    // The send step while midroll ads play.
    void sendMidroll();
    void onAdPlaybackEnd();
    // Forgets the queued midroll ads; a listener playing one goes back to live audio.
    void dropMidrollAds();
    void onMoveToSource(std::shared_ptr<HTTPSourceSession> target);
    void switchToSource(std::shared_ptr<HTTPSourceSession> target);
    // The listener_remove webhook of the current source's mount, when it has one.
    void notifyRemovalIfConfigured();
    void notifyListenerRemove(const std::string& mount, const std::string& url);

  private:
    // Appends `length` payload bytes at `data` to the gather list, with title blocks at the
    // metadata points; returns the bytes taken (less than length when the list is full).
    std::size_t appendPayload(const uint8_t* data, std::size_t length);
    void startWrite(bool continueAtOnce);
    // Writes what is left of the gather list.
    void writeGather();
    void writeMore();
    void onWritten(const boost::system::error_code& ec, std::size_t written);
    // Drops `written` bytes from the front of the gather list; true when it is all written.
    bool dropWritten(std::size_t written);
    void onGatherWritten();
    void limitUnsentBytes();
    void noteProgress();
    void followCodec();
    enum class OggHeaderStep { Wait, Writing, NotNeeded };
    // Writes the source's Ogg header pages when the listener needs them; Wait while the
    // source is still collecting them.
    OggHeaderStep sendOggHeaderPages();
    ListenerAdState& adPlayback();
    // The ad-file write completed: the next chunk follows.
    bool continueAdFile();

    // The handlers of the write chain, from the thread's pool: a block fits the largest of
    // them, a TLS write waiting for the socket (304 bytes; a plain write 232).
    using HandlerBlocks = HandlerBlockPool<384>;

    // A 32 kB block crosses at most two metadata points (16 kB apart): five entries.
    static constexpr std::size_t kMaxGather = 8;

    // Replaced when the listener moves to another ring.
    std::optional<StreamAudioBufferReader> reader_;
    // Caps the steps of a listener on a looping file at the stream rate.
    LoopPacer loopPacer_;
    std::shared_ptr<HTTPSourceSession> source_;
    std::atomic<std::shared_ptr<HTTPSourceSession>> sharedSource_;
    std::shared_ptr<StrandPacingWheel> pacer_;
    int32_t sendIntervalMs_ = 300;
    int64_t bytesUntilMetadata_ = 0;
    uint64_t metadataInterval_ = 0;
    IcyMetadata icy_;
    int32_t holdBackBytes_ = 1024;
    std::string queryString_;
    uint64_t listenerId_ = 0;
    uint32_t maxDurationSeconds_ = 0;
    bool headRequest_ = false;
    bool sendOggHeaders_ = false;
    std::function<void()> endOfStreamCallback_;
    int32_t endOfStreamCountdown_ = -1;
    AudioFormat audioFormat_ = AudioFormat::MPEG;
    ReaderStartMode startMode_ = ReaderStartMode::Medium;
    bool relayClient_ = false;
    bool codecKnown_ = false;
    ListenerPlaybackState playbackState_ = ListenerPlaybackState::Live;
    // The send loop runs (the head is out); a source switch before then leaves the start
    // of the loop to the head's completion.
    bool streaming_ = false;

    // The write in flight: its gather list and what keeps its bytes alive.
    std::array<boost::asio::const_buffer, kMaxGather> gather_;
    std::size_t gatherCount_ = 0;
    std::size_t gatherFirst_ = 0;  // entries before it are written
    ListenerWriteChunk chunk_;
    std::shared_ptr<const std::vector<uint8_t>> headerPages_;
    std::size_t headerPagesSent_ = 0;
    // Stream bytes still to drop after the header pages: the reader started inside them.
    uint64_t skipAfterHeaders_ = 0;
    std::size_t audioInFlight_ = 0;
    bool writeInFlight_ = false;
    bool continueAtOnce_ = false;
    // The socket did not take the whole gather list: the rest goes at the next visit.
    bool restPending_ = false;

    std::unique_ptr<ListenerAdState> ads_;

    // A visit closes the listener from this time on: the inactivity timeout after the last
    // completed write (or the start), or the end of a midroll ad's slot plus 15 s.
    int64_t deadline_ = 0;
    // The peer's input over TLS is read into this and dropped.
    std::array<char, 16> clientReadBuffer_{};
};
