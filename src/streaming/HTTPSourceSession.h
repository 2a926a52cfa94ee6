#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/CodecKind.h"
#include "audio/OggHeaderReader.h"
#include "audio/StreamAudioBuffer.h"
#include "foundation/AsioTypes.h"
#include "foundation/AtomicSharedPtr.h"
#include "foundation/HeaderMap.h"
#include "frontend/HTTPSession.h"
#include "streaming/SourceHLSOutput.h"
#include "streaming/SourceState.h"
#include "streaming/SourceStream.h"
#include "streaming/SourceTitle.h"
#include "streaming/TitleHistory.h"

struct MountConfig;
class StreamingServices;

// Where a source runs and what it is: the server whose strand and io_context it uses, the
// streaming core it registers with, its mount, and the request line and header fields it was
// admitted with.
struct SourceSessionSetup {
    ServerContext* server = nullptr;
    StreamingServices* streaming = nullptr;
    std::string mount;
    std::string requestLine;
    HeaderMap headers;
};

// One audio source of one mount: an encoder that sent SOURCE or PUT, or a kind without an
// accepted connection deriving from it (a relay pulls its stream itself, an audio file has no
// socket at all; both use the constructor without a connection and feed onAudioData). It owns
// the mount's audio ring and fills it, derives format, rates and codec from the request
// headers and the first audio bytes, and collects the header pages of an Ogg stream for
// listeners that join later.
//
// Listeners and status documents on other threads read the ring pointer, the format, the
// rates, the codec, the title and the Ogg header pages; all of those are atomics or immutable
// snapshots, so a reader never needs the session's mutex. The ring, format, rates and title
// (SourceStream) go whole to a source that takes the mount over.
//
// Threads: reading, parsing and the Ogg header collection run on the session's strand;
// intakeMutex_ guards the ring written and the detached flag; mutex_ guards the title's
// replacement, the event subscribers, the pending ads and a hand-over; the title history has
// its own lock.
class HTTPSourceSession : public HTTPSession {
  public:
    static constexpr size_t kReadBufferSize = 327680;
    static constexpr size_t kInitialRingSize = 128000;
    static constexpr size_t kFlacRingSize = 4194304;
    // Ogg bytes gathered before the header pages are looked for.
    static constexpr size_t kOggParseThreshold = 15000;
    // Ogg bytes gathered at most while the header pages are incomplete: the header reader's
    // own cap (512000 bytes of pages plus one 60000-byte page) and one full read beyond it.
    static constexpr size_t kOggCollectLimit = 512000 + 60000 + kReadBufferSize;
    // Bytes from the start of the stream given to the codec probe: as much as the first ring
    // holds, so a long tag before the first frame (ID3 with a picture) is looked past.
    static constexpr size_t kProbeBytes = kInitialRingSize;

    // An encoder's connection. `bufferedBody`: audio bytes that arrived together with the
    // request head; they are the first bytes the read loop delivers.
    HTTPSourceSession(tls_socket_t socket, SourceSessionSetup setup, std::string bufferedBody = {});
    ~HTTPSourceSession() override;

    void stop() override;
    void start() override;
    void close() override;
    // A stopping server takes nobody's listeners over to another mount.
    void endAtShutdown() override { disconnect(true); }
    // Disconnects on the session's own strand.
    virtual void disconnectAsync(bool noFallback);
    // The ring listeners read now (replaced once for Ogg FLAC, shared with a successor).
    virtual std::shared_ptr<StreamAudioBuffer> audioBuffer() const;
    virtual bool isConnected() const;
    virtual void applyConfig();
    // Runs once: closes the connection, stops the session and leaves the source map.
    virtual void disconnect(bool noFallback);
    // False for a source whose ring cannot take another source's bytes (a mapped file):
    // such a ring is never handed to a successor.
    virtual bool hasWritableRing() const { return true; }
    // A source still coming (an on-demand relay before its first stream, a looping file while
    // it loads) keeps the callbacks, runs exactly one of them once that is decided (on its own
    // strand: a caller on another one wraps them) and answers true. Any other source, and one
    // whose start is decided already, answers false and keeps nothing. Any thread.
    virtual bool waitUntilStarted(std::function<void()> /*onReady*/,
                                  std::function<void()> /*onFailure*/) {
        return false;
    }

    // Intake of every audio byte: ring write, Ogg header collection, codec detection.
    void onAudioData(const uint8_t* data, size_t length);
    // Reads format and rates from the header fields (a relay's: its upstream's response
    // head) and publishes them as the source's headers.
    void parseAudioHeaders(HeaderMap headers);
    void detectAudioParameters();
    // Starts the mount's HLS output when HLS is on for it (icecast.hls.enabled or the mount's
    // hls setting) and none is running yet. Also called by a relay once connected.
    void startHLS();
    // The mount's HLS output, for the playlist requests that found this source: the one it
    // holds, else the one of the take-over it is part of (see showHLSOutputOf and
    // handOverTo); null when HLS is off.
    std::shared_ptr<SourceHLSOutput> hlsOutput() const;
    // An HLS output exists and is not stopped.
    bool hlsAvailable() const;

    // Current title; empty until titles are set through the metadata update.
    std::string title() const;
    std::shared_ptr<const std::string> titleSnapshot() const { return stream_.title.load(); }
    // The mount's settings; null when it is not configured (and there is no default mount).
    std::shared_ptr<const MountConfig> mountConfig() const;
    bool isOggContentType() const;
    std::shared_ptr<HTTPSourceSession> sharedFromThis();

    // samplerate, channels and content type run together: equal keys, same stream format.
    std::string formatKey() const;
    // Gives the ring, title, format, rates and HLS output to the source taking over this
    // mount. This source's intake is cut first, so none of its late bytes land in the shared
    // ring. The HLS output stays shown by this source (hlsOutput): a playlist request that
    // found it just before the take-over still gets the playlist.
    void handOverTo(const std::shared_ptr<HTTPSourceSession>& successor);
    // A source about to take the mount over from predecessor (its hand-over follows) shows
    // predecessor's HLS output from the moment requests can find it, without holding it.
    void showHLSOutputOf(const HTTPSourceSession& predecessor);

    // Ogg header pages (whole pages, stream order), published once when complete; empty
    // until then and for streams that are not Ogg.
    std::shared_ptr<const std::vector<uint8_t>> oggHeaderPages() const {
        return oggHeaderPages_.load();
    }

    const std::string& mount() const { return mount_; }
    StreamingServices& streaming() const { return *streaming_; }
    std::string requestHeader(const std::string& name) const;
    // The header fields that describe the stream (an encoder's request head, a relay's
    // upstream response head), as one snapshot: a relay replaces them when it reconnects
    // while listeners on other threads read them.
    std::shared_ptr<const HeaderMap> sourceHeaders() const { return headers_.load(); }

    int32_t bitrate() const { return stream_.bitrate.load(std::memory_order_relaxed); }
    int32_t samplerate() const { return stream_.samplerate.load(std::memory_order_relaxed); }
    int32_t channels() const { return stream_.channels.load(std::memory_order_relaxed); }
    int32_t inputSamplerate() const {
        return stream_.inputSamplerate.load(std::memory_order_relaxed);
    }
    AudioFormat audioFormat() const { return stream_.format.load(std::memory_order_relaxed); }
    CodecKind codec() const { return codec_.load(std::memory_order_relaxed); }
    SourceState state() const { return state_.load(); }

    // ---- title, server-sent-event subscribers, title history and midroll ad breaks
    // (SourceTitle.cpp). setTitle is the one place where a title is stored and announced. It
    // may be called from any worker (a metadata request runs on its own connection's strand,
    // an in-band title on this session's): the title is replaced under mutex_, and what
    // touches this session's socket or timer is posted to its strand.
    void setTitle(const std::string& title);
    // Sends the midroll webhook; runs on the session's strand.
    // breakStart: the start of the break the marker began, which the reply's ads fill.
    void requestMidroll(const std::shared_ptr<const MountConfig>& config, uint32_t durationMs,
                        const std::string& previousTitle, int64_t breakStart);
    void onMidrollResponse(const std::string& headerBlock, const std::string& body,
                           int64_t breakStart);
    void onMidrollRequestFailed();
    // (Re)starts the ad-break timer for the current break; runs on the session's strand.
    // Does nothing once the source has disconnected.
    void startAdBreakTimer();
    // Cancels the ad-break wait of a source that disconnects or is taken over.
    void endAdBreakTimer();
    void onAdBreakEnd(const boost::system::error_code& ec);
    // Keeps ad for listeners that join the break; false (not kept, and for no listener) when
    // its break is no longer the current one or the break has its list's worth of ads.
    bool addPendingAd(std::shared_ptr<const MidrollAd> ad);
    std::vector<std::shared_ptr<const MidrollAd>> pendingAds();
    // Plays an ad list (the midroll webhook's reply or an administrator's); runs on any
    // strand. markerBreak: the start of the break a title marker began, which the list fills;
    // none: the list itself starts the break, now, for its total length (an administrator's
    // list has no title marker that started one). False when the list was refused (nothing
    // starts then).
    bool playMidrollAds(std::string body, const strand_t& strand,
                        std::optional<int64_t> markerBreak);
    // A break that an ad list starts: its start is now, its length the list's. Answers the
    // start.
    int64_t startMidrollBreak(int32_t totalDurationMsec);
    bool adBreakActive() const;
    int64_t adMarkerTime() const { return adMarkerTime_.load(); }
    uint32_t adDuration() const { return adDuration_.load(); }
    // Marker time and duration of one break, read together.
    AdMarker adMarker();
    void addMetadataSubscriber(const std::shared_ptr<HTTPSSEMetadataSession>& subscriber);
    void removeMetadataSubscriber(uint64_t key);
    TitleHistory& titleHistory() { return titleHistory_; }

  protected:
    // A source without an accepted connection: no socket to read, no inactivity deadline; it
    // feeds its audio through onAudioData.
    explicit HTTPSourceSession(SourceSessionSetup setup);

    void setState(SourceState state) { state_.store(state); }
    // Replaces the ring the intake writes and listeners read.
    void replaceRing(std::shared_ptr<StreamAudioBuffer> ring);
    // Cuts the intake: later onAudioData calls write nothing, and the stream written so far
    // ends on a whole frame (StreamAudioBuffer::rewindToFrameSync), ready for the next
    // source's stream to follow it on the ring. Only the first call does anything.
    void detachIntake();
    // Ends the stream written so far on a whole frame without cutting the intake: a relay
    // whose upstream dropped goes on later on the same ring with a new stream.
    void endStreamOnFrame();
    // Replaces the ring by a larger one holding the same bytes when it is smaller than
    // `capacity`; the listeners' readers follow to the new ring by themselves.
    void growRing(uint64_t capacity);
    // Forgets what was gathered of the Ogg header pages; `collect`: gather them anew.
    void restartOggHeaderCollection(bool collect);
    // The Ogg header pages cannot be followed (collection has stopped already): says so and
    // closes the session.
    virtual void onBadOggHeaderSync();
    // Nothing follows the acknowledgement sent at the start, so no reply can be cut: an
    // encoder still sending (kicked, taken over, or at the server's stop) is let go at once
    // instead of being read from until the deadline.
    LingerLimits closingLinger() const override { return {.places = 0}; }

  private:
    // The first ring, the empty title and what the request headers say about the stream.
    void setUpStream();
    // Goes on with the stream a departing source of the mount hands over.
    void continueStream(const SourceStream::Snapshot& handed);
    void readMore();
    void onRead(const boost::system::error_code& ec, size_t bytes);
    void collectOggHeaders(const uint8_t* data, size_t length);

    std::array<uint8_t, kReadBufferSize> readBuffer_;

    // Guards the intake: the ring written (the stream's ring), and the detached flag set at a
    // take-over.
    std::mutex intakeMutex_;
    std::shared_ptr<StreamAudioBuffer> writeRing_;
    bool intakeDetached_ = false;

    SourceStream stream_;
    StreamingServices* streaming_;
    std::string mount_;
    std::atomic<SourceState> state_{SourceState::Initialized};
    AtomicSharedPtr<const HeaderMap> headers_;

    bool oggHeadersPending_ = false;
    OggHeaderReader oggHeaderReader_;
    std::vector<uint8_t> oggCollected_;
    std::vector<uint8_t> probeBytes_;
    AtomicSharedPtr<const std::vector<uint8_t>> oggHeaderPages_;

    std::atomic<CodecKind> codec_{CodecKind::Uninitialized};

    // Passed on whole to a source taking the mount over (handOverTo), so only one source ever
    // pauses, resumes or stops it.
    AtomicSharedPtr<SourceHLSOutput> hls_;
    // Shown to requests, never paused, resumed or stopped through this source: the output
    // that a take-over passes on, to its predecessor once given and to its successor until
    // received.
    AtomicSharedPtr<SourceHLSOutput> shownHLS_;

    // Guards the title's replacement and a hand-over to a successor.
    std::mutex mutex_;
    std::atomic<bool> disconnected_{false};

    // ---- titles (SourceTitle.cpp); the subscribers, the ad duration and the pending ads are
    // guarded by mutex_, the history by its own lock.
    void shutdownMetadataSubscribers();
    // A new break starts now for durationMs, replacing any before it (its pending ads go);
    // answers its start.
    int64_t beginAdBreak(uint32_t durationMs);
    std::map<uint64_t, std::shared_ptr<HTTPSSEMetadataSession>> metadataSubscribers_;
    TitleHistory titleHistory_;
    std::atomic<int64_t> adMarkerTime_{0};  // steady clock, nanoseconds
    std::atomic<uint32_t> adDuration_{0};   // milliseconds; 0: no break running
    std::vector<std::shared_ptr<const MidrollAd>> pendingAds_;
    boost::asio::steady_timer adBreakTimer_;  // on the server's io_context
};
