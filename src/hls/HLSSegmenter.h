#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "audio/StreamAudioBuffer.h"
#include "audio/StreamAudioBufferReader.h"
#include "foundation/AsyncFile.h"
#include "foundation/AtomicSharedPtr.h"
#include "hls/HLSPlaylist.h"

// What the segmenter reads of the source that currently feeds its mount. Whatever holds a
// mount's stream state implements it; the title and the rates may change while it runs, so
// they are asked for each time. Called from the segmenter's strand and from playlist requests
// on any thread.
class HLSStreamInput {
  public:
    virtual ~HLSStreamInput() = default;
    virtual std::shared_ptr<StreamAudioBuffer> audioBuffer() const = 0;
    // The source's "content-type" request header; nullopt when it sent none.
    virtual std::optional<std::string> contentType() const = 0;
    virtual std::string title() const = 0;
    virtual int32_t bitrate() const = 0;          // kbit/s
    virtual int32_t inputSamplerate() const = 0;  // the rate in the frame headers
};

// The stream forms a segmenter takes; the values 0 to 2 are the AudioFormat codes of the
// ring's frame search.
enum class HLSSyncType : int32_t {
    AdtsAac = 0,
    MpegTransportStream = 1,
    MpegAudio = 2,
    Unsupported = 4,
};

// "audio/aac" and "audio/aacp" are ADTS AAC, "audio/mpeg" MPEG audio (compared whole and
// case-sensitively). Ogg and anything else log why they are refused; no content type is
// refused silently.
HLSSyncType detectHLSSyncType(const std::optional<std::string>& contentType,
                              const std::string& mount);

// One level of HLS settings: a mount's own, or the server's.
struct HLSSettings {
    uint64_t segmentSize = 0;  // bytes; 1024 or less is not set
    uint32_t maxSegments = 0;  // segments the media playlist lists; 0 is not set
};

// The mount's values where set, else the server's, else 98304 bytes and 5 segments. The size
// is clamped to what the segment's 32-bit byte counter holds with room for a last batch of
// audio beyond the target.
HLSSettings effectiveHLSSettings(const HLSSettings& mount, const HLSSettings& server);

struct HLSSegmenterOptions {
    std::string mount;
    std::filesystem::path webRoot;
    HLSSettings mountSettings;   // hls.segment-size, hls.max-segments-in-playlist
    HLSSettings serverSettings;  // icecast.hls.segment-size, icecast.hls.max-segments-in-playlist
    // Wait for more audio when too little is readable.
    std::chrono::milliseconds retryInterval{400};
};

// Cuts a mount's live stream into a rolling series of HLS segment files of packed audio under
// the web root (each file: packedAudioHeader, then whole frames exactly as the source sent
// them) and keeps the list of finished ones for the media playlist.
//
// It reads the mount's audio ring with a reader of its own, staying a little behind the live
// edge, and writes through the asynchronous file layer with at most one disk operation
// outstanding. A take-over hands it to the successor source (pause, then resume with the new
// input): files, numbering and timestamps run on. The owner calls start() once after making
// it, and stop() when the source goes away for good.
//
// Threads: all of its own work runs on a strand of its own; start, pause, resume and stop may
// be called from any thread and post their work there. Playlists are made on the requesting
// thread from a published snapshot of the finished segments, so they never wait for the loop.
class HLSSegmenter : public std::enable_shared_from_this<HLSSegmenter> {
  public:
    // Bytes copied out of the ring for one write.
    static constexpr size_t kCopyBufferBytes = 131072;
    static constexpr uint64_t kDefaultSegmentSize = 98304;
    static constexpr uint32_t kDefaultMaxSegments = 5;
    // Finished files kept on disk beyond those listed, for players a few segments behind.
    static constexpr uint32_t kExtraSegmentsKept = 5;
    // The loop writes only while at least this much is readable at kbps: the longest frame the
    // frame search believes, so that it stays about one frame behind the live edge and a
    // search always finds a whole frame.
    static uint64_t liveMargin(int32_t kbps);

    HLSSegmenter(const boost::asio::any_io_executor& executor, HLSSegmenterOptions options,
                 std::shared_ptr<HLSStreamInput> input);
    ~HLSSegmenter();

    HLSSegmenter(const HLSSegmenter&) = delete;
    HLSSegmenter& operator=(const HLSSegmenter&) = delete;

    // Refuses streams it cannot segment (and mount names that give no directory) by stopping;
    // otherwise empties the mount's segment directory of old segments, opens segment 1 and
    // starts the write loop.
    void start();
    // The source left: the loop waits; the open file, numbering and list stay.
    void pause();
    // A source of the same stream format took the mount over and feeds it now.
    void resume(std::shared_ptr<HLSStreamInput> input);
    // For good; idempotent. Files stay on disk until the next segmenter of the mount.
    void stop();

    bool isStopped() const { return stopped_.load(); }
    HLSSyncType syncType() const { return syncType_.load(); }
    const std::string& mount() const { return options_.mount; }
    // Empty when the mount name gives no safe directory.
    const std::filesystem::path& segmentDirectory() const { return directory_; }

    // Appends the media playlist and returns its target duration (for the reply's max-age);
    // appends nothing while no source is attached.
    int mediaPlaylist(std::string& out, const HLSPlaylistAddress& address) const;
    int targetDuration() const;

  private:
    struct Segment {
        std::string path;
        std::string name;
        uint64_t sequence = 0;
        bool expired = false;
        // Seconds of the audio in its file (whole frames that were written).
        double duration = 0;
        bool headerWritten = false;  // only then is it listed
        // Where its audio ends, when a failed write left the head of a frame after it.
        std::optional<uint64_t> cutTo{};
    };
    // What playlists read: every finished segment, oldest first.
    struct Listing {
        std::vector<HLSPlaylistSegment> segments;
        uint64_t segmentSize = kDefaultSegmentSize;
        uint32_t maxSegments = kDefaultMaxSegments;
    };
    using Continuation = std::function<void()>;
    // What the file pool did for a new segment: filled there, read on the strand afterwards.
    struct OpenedSegment {
        std::string path{};
        std::string name{};
        // Null when the open failed ("Failed to open" was logged) or the segmenter stopped.
        std::shared_ptr<vemo::async_file_handle> file{};
        // Sequence numbers of the expired segments whose files are gone; the others stay
        // listed as expired until a later turn removes them.
        std::vector<uint64_t> deleted{};
    };

    void writeAvailableAudio();
    void scheduleRetry();
    void beginWriting();
    // Copies whole frames out of the ring into the copy buffer; returns the bytes copied.
    size_t gatherFrames(int32_t sampleRate, int32_t bitrate);
    void onAudioWritten(const boost::system::error_code& ec, size_t bytes);
    void addToDuration(uint64_t samples);
    void startNewSegment(Continuation next, bool clearDirectory);
    void onSegmentOpened(const OpenedSegment& opened, Continuation next);
    void closeSegmentFile();
    // Marks the oldest segments beyond those kept as expired; returns every expired one.
    std::vector<Segment> trimSegmentList();
    void writeSegmentHeader(Continuation next);
    void onHeaderWritten(const boost::system::error_code& ec, size_t bytes, Continuation next);
    void onResume();
    void publishListing();
    template <typename F>
    void post(F&& f);

    const HLSSegmenterOptions options_;
    const std::filesystem::path directory_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    AtomicSharedPtr<HLSStreamInput> input_;
    AtomicSharedPtr<const Listing> listing_;
    std::atomic<HLSSyncType> syncType_{HLSSyncType::Unsupported};
    std::atomic<bool> stopped_{false};

    // Owned by the strand.
    std::unique_ptr<StreamAudioBufferReader> reader_;
    bool frameSynced_ = false;
    std::vector<Segment> segments_;
    Segment current_;
    int32_t bytesInSegment_ = 0;
    uint64_t samplesWritten_ = 0;
    std::unique_ptr<uint8_t[]> copyBuffer_;
    bool started_ = false;
    bool writeInProgress_ = false;  // a write or other disk work is outstanding
    std::shared_ptr<vemo::async_file_handle> segmentFile_;
    uint64_t fileOffset_ = 0;
    uint64_t sequence_ = 0;
    uint64_t lastListed_ = 0;  // number of the newest segment listed (0: none yet)
    // The write in flight: where it starts in the file, the samples of its frames and their
    // rate.
    uint64_t batchOffset_ = 0;
    uint64_t batchSamples_ = 0;
    int32_t batchSampleRate_ = 0;
    uint64_t segmentSize_ = kDefaultSegmentSize;
    uint32_t maxSegments_ = kDefaultMaxSegments;
    // A segment opened while no source was attached: its header (the title and the clock of
    // the source that feeds it) waits for the resume, then the loop goes on with this.
    std::optional<Continuation> headerAwaitingSource_;
    boost::asio::steady_timer retryTimer_;
    const int64_t startSecond_;
};
