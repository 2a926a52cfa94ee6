#include "hls/HLSSegmenter.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "audio/AudioFrameSearch.h"
#include "audio/FrameSyncRule.h"
#include "audio/ReaderStartMode.h"
#include "foundation/Clock.h"
#include "frontend/OpenFileCache.h"
#include "hls/HLSSegmentFiles.h"
#include "hls/PackedAudioHeader.h"
#include "logger/Logger.h"

namespace {

constexpr uint64_t kMinConfiguredSegmentSize = 1024;
// The segment's byte counter is 32-bit signed; it must still hold the target plus the batch
// of frames that crosses it.
constexpr uint64_t kMaxSegmentSize =
    static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) - HLSSegmenter::kCopyBufferBytes;

// The whole frames at the start of bytes: their samples and their bytes.
struct WholeFrames {
    uint64_t samples = 0;
    size_t bytes = 0;
};

WholeFrames countWholeFrames(const FrameSyncRule& rule, const uint8_t* bytes, size_t length) {
    WholeFrames frames;
    while (frames.bytes < length) {
        FrameHeader header;
        const size_t pos = frames.bytes;
        const size_t count = std::min<size_t>(length - pos, rule.peekBytes);
        if (rule.check(bytes + pos, count, header) != FrameCheck::Frame || header.length == 0 ||
            header.length > length - pos) {
            break;
        }
        frames.samples += header.samples;
        frames.bytes += header.length;
    }
    return frames;
}

}  // namespace

HLSSyncType detectHLSSyncType(const std::optional<std::string>& contentType,
                              const std::string& mount) {
    if (!contentType) {
        return HLSSyncType::Unsupported;
    }
    const std::string& type = *contentType;
    if (type == "audio/aac" || type == "audio/aacp") {
        return HLSSyncType::AdtsAac;
    }
    if (type == "audio/mpeg") {
        return HLSSyncType::MpegAudio;
    }
    if (type == "video/MP2T") {
        return HLSSyncType::MpegTransportStream;
    }
    if (type == "application/ogg") {
        LOG(LogLevel::Warning, "{}: Ogg not supported for HLS.", mount);
    } else {
        LOG(LogLevel::Warning, "{}: Unsupported codec for HLS: {}", mount, type);
    }
    return HLSSyncType::Unsupported;
}

HLSSettings effectiveHLSSettings(const HLSSettings& mount, const HLSSettings& server) {
    HLSSettings s;
    s.maxSegments = mount.maxSegments != 0    ? mount.maxSegments
                    : server.maxSegments != 0 ? server.maxSegments
                                              : HLSSegmenter::kDefaultMaxSegments;
    s.segmentSize = mount.segmentSize > kMinConfiguredSegmentSize ? mount.segmentSize
                    : server.segmentSize > kMinConfiguredSegmentSize
                        ? server.segmentSize
                        : HLSSegmenter::kDefaultSegmentSize;
    s.segmentSize = std::min(s.segmentSize, kMaxSegmentSize);
    return s;
}

HLSSegmenter::HLSSegmenter(const boost::asio::any_io_executor& executor,
                           HLSSegmenterOptions options, std::shared_ptr<HLSStreamInput> input)
    : options_(std::move(options)),
      directory_(hlsSegmentDirectory(options_.webRoot, options_.mount)),
      strand_(boost::asio::make_strand(executor)),
      input_(input),
      listing_(std::make_shared<const Listing>()),
      copyBuffer_(new uint8_t[kCopyBufferBytes]),
      retryTimer_(strand_),
      startSecond_(wallNow100ns() / 10000000) {
    if (input && input->audioBuffer()) {
        reader_ = std::make_unique<StreamAudioBufferReader>(input->audioBuffer(),
                                                            ReaderStartMode::Medium);
    }
}

HLSSegmenter::~HLSSegmenter() {
    if (!stopped_.exchange(true) && input_.load()) {
        LOG(LogLevel::Info, "{}: Stopping HLS segmentation.", options_.mount);
    }
    if (segmentFile_) {
        segmentFile_->close();
    }
}

template <typename F>
void HLSSegmenter::post(F&& f) {
    boost::asio::post(strand_,
                      [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
}

void HLSSegmenter::start() {
    std::shared_ptr<HLSStreamInput> input = input_.load();
    const HLSSyncType type =
        detectHLSSyncType(input ? input->contentType() : std::nullopt, options_.mount);
    syncType_ = type;
    if (type != HLSSyncType::AdtsAac && type != HLSSyncType::MpegAudio) {
        LOG(LogLevel::Warning,
            "{}: HLS not supported for this audio format. Stopping segmentation.", options_.mount);
        if (!directory_.empty()) {
            // The mount's old segments belong to a stream that is gone.
            vemo::async_file_task(
                strand_, [dir = directory_] { clearSegmentDirectory(dir); }, nullptr);
        }
        stop();
        return;
    }
    if (directory_.empty()) {
        LOG(LogLevel::Warning,
            "{}: Mount name not usable as an HLS directory. Stopping segmentation.",
            escapeLogValue(options_.mount));
        stop();
        return;
    }
    if (input) {
        LOG(LogLevel::Info, "{}: Starting HLS segmentation.", options_.mount);
    }
    const HLSSettings settings =
        effectiveHLSSettings(options_.mountSettings, options_.serverSettings);
    post([this, settings] {
        if (stopped_) {
            return;
        }
        segmentSize_ = settings.segmentSize;
        maxSegments_ = settings.maxSegments;
        started_ = true;
        publishListing();
        startNewSegment([this] { beginWriting(); }, true);
    });
}

void HLSSegmenter::pause() {
    if (input_.exchange(nullptr)) {
        LOG(LogLevel::Info, "{}: Pausing HLS segmentation.", options_.mount);
    }
    post([this] { retryTimer_.cancel(); });
}

void HLSSegmenter::resume(std::shared_ptr<HLSStreamInput> input) {
    if (stopped_ || !input) {
        return;
    }
    input_.store(input);
    if (stopped_) {
        // A stop came meanwhile: it may have missed the input stored here.
        input_.store(nullptr);
        return;
    }
    LOG(LogLevel::Info, "{}: Resuming HLS segmentation.", options_.mount);
    post([this] { onResume(); });
}

void HLSSegmenter::stop() {
    if (stopped_.exchange(true)) {
        return;
    }
    if (input_.exchange(nullptr)) {
        LOG(LogLevel::Info, "{}: Stopping HLS segmentation.", options_.mount);
    }
    post([this] {
        retryTimer_.cancel();
        closeSegmentFile();
    });
}

void HLSSegmenter::onResume() {
    std::shared_ptr<HLSStreamInput> input = input_.load();
    if (stopped_ || !input) {
        return;
    }
    // A take-over passes the ring on, so the reader normally goes on where it was.
    std::shared_ptr<StreamAudioBuffer> ring = input->audioBuffer();
    if (ring && (!reader_ || reader_->buffer() != ring)) {
        reader_ = std::make_unique<StreamAudioBufferReader>(ring, ReaderStartMode::Medium);
        frameSynced_ = false;
    }
    if (headerAwaitingSource_ && segmentFile_) {
        Continuation next = std::move(*headerAwaitingSource_);
        headerAwaitingSource_.reset();
        writeSegmentHeader(std::move(next));
        return;
    }
    if (started_ && !writeInProgress_ && (!segmentFile_ || segmentFile_->writeError())) {
        // The loop stopped on a file that could not be opened or written: go on in a new one.
        startNewSegment([this] { scheduleRetry(); }, false);
        return;
    }
    writeAvailableAudio();
}

void HLSSegmenter::beginWriting() {
    // A stop that came while the first header was being written stays a stop.
    if (stopped_) {
        return;
    }
    scheduleRetry();
}

void HLSSegmenter::scheduleRetry() {
    if (retryTimer_.expires_after(options_.retryInterval) > 0) {
        // The cancelled wait's handler runs the loop at once.
        return;
    }
    retryTimer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
        self->writeAvailableAudio();
    });
}

uint64_t HLSSegmenter::liveMargin(int32_t kbps) {
    return frameLengthBound(kbps);
}

void HLSSegmenter::writeAvailableAudio() {
    std::shared_ptr<HLSStreamInput> input = input_.load();
    if (stopped_ || !input || !segmentFile_ || !reader_) {
        return;
    }
    const int32_t sampleRate = input->inputSamplerate();
    const int32_t bitrate = input->bitrate();
    if (reader_->available() < liveMargin(bitrate)) {
        scheduleRetry();
        return;
    }
    if (writeInProgress_) {
        LOG(LogLevel::Warning, "Write in progress, ignoring.");
        scheduleRetry();
        return;
    }
    if (sampleRate <= 0) {
        LOG(LogLevel::Warning, "{}: Invalid samplerate in HLS segmentation, aborting.",
            options_.mount);
        return;
    }
    if (bitrate <= 0) {
        LOG(LogLevel::Warning, "{}: Invalid bitrate in HLS segmentation, aborting.",
            options_.mount);
        return;
    }
    if (static_cast<uint64_t>(bytesInSegment_) >= segmentSize_) {
        startNewSegment([this] { scheduleRetry(); }, false);
        return;
    }
    const size_t fill = gatherFrames(sampleRate, bitrate);
    if (fill == 0) {
        scheduleRetry();
        return;
    }
    writeInProgress_ = true;
    const uint64_t offset = fileOffset_;
    batchOffset_ = offset;
    fileOffset_ += fill;
    // The copy buffer is ours; the write keeps us (and with us the buffer) alive.
    vemo::write_buffer bytes{std::shared_ptr<const uint8_t>(shared_from_this(), copyBuffer_.get()),
                             fill};
    vemo::async_write_at(strand_, segmentFile_, offset, std::move(bytes),
                         [self = shared_from_this()](const boost::system::error_code& ec,
                                                     size_t n) { self->onAudioWritten(ec, n); });
}

size_t HLSSegmenter::gatherFrames(int32_t sampleRate, int32_t bitrate) {
    // The sync types carry the numbers of the matching audio formats.
    const auto format = static_cast<AudioFormat>(syncType_.load());
    const FrameSyncRule* rule = frameSyncRuleFor(format);
    if (!rule) {
        return 0;
    }
    if (!frameSynced_) {
        // From here on the reader follows the frame boundaries itself: it never hands out
        // part of a frame, also when the writer laps it or a new source follows on the ring.
        reader_->syncToFrame(format, bitrate);
        frameSynced_ = true;
    }
    size_t fill = 0;
    uint64_t samples = 0;
    const uint64_t margin = liveMargin(bitrate);
    // The segment ends with the frame that brings it to its target size or beyond.
    while (static_cast<uint64_t>(bytesInSegment_) + fill < segmentSize_ &&
           reader_->available() >= margin) {
        const AudioFrameInfo frame = reader_->findFrame(format, bitrate);
        if (frame.length <= 0 || fill + static_cast<uint64_t>(frame.length) > kCopyBufferBytes) {
            break;
        }
        reader_->moveToFrame(frame);
        const uint64_t n =
            reader_->read(copyBuffer_.get() + fill, static_cast<uint64_t>(frame.length));
        if (n == 0) {
            break;
        }
        samples += countWholeFrames(*rule, copyBuffer_.get() + fill, n).samples;
        fill += n;
    }
    // Stream time runs on with every frame taken, written or not; the segment's duration
    // grows only by what reaches its file.
    samplesWritten_ += samples;
    batchSamples_ = samples;
    batchSampleRate_ = sampleRate;
    return fill;
}

void HLSSegmenter::onAudioWritten(const boost::system::error_code& ec, size_t bytes) {
    writeInProgress_ = false;
    if (ec) {
        // The file keeps the error: the loop waits for a resume to go on in a new file. What
        // reached the file before the failure is whole frames and perhaps the head of one
        // more: the segment is listed with the duration of the whole ones, and the head is cut
        // off before it is listed.
        LOG(LogLevel::Error, "Overlapped write to HLS file failed. {}", ec.message());
        LOG(LogLevel::Error, "Error writing HLS file: {}", ec.message());
        const auto format = static_cast<AudioFormat>(syncType_.load());
        const FrameSyncRule* rule = frameSyncRuleFor(format);
        const WholeFrames written =
            rule ? countWholeFrames(*rule, copyBuffer_.get(), std::min(bytes, kCopyBufferBytes))
                 : WholeFrames{};
        addToDuration(written.samples);
        current_.cutTo = batchOffset_ + written.bytes;
        return;
    }
    bytesInSegment_ += static_cast<int32_t>(bytes);
    addToDuration(batchSamples_);
    if (stopped_) {
        return;
    }
    std::shared_ptr<HLSStreamInput> input = input_.load();
    if (!input || reader_->available() < liveMargin(input->bitrate())) {
        scheduleRetry();
    } else {
        writeAvailableAudio();
    }
}

void HLSSegmenter::addToDuration(uint64_t samples) {
    if (batchSampleRate_ > 0) {
        current_.duration += static_cast<double>(samples) / batchSampleRate_;
    }
    batchSamples_ = 0;
}

void HLSSegmenter::startNewSegment(Continuation next, bool clearDirectory) {
    closeSegmentFile();
    std::vector<std::string> unlisted;
    std::optional<std::pair<std::string, uint64_t>> cut;
    if (!current_.path.empty()) {
        // A file without its timestamp would make players place its audio wrongly, and one
        // without audio has nothing to play.
        if (current_.headerWritten && current_.duration > 0) {
            if (current_.cutTo) {
                cut.emplace(current_.path, *current_.cutTo);
            }
            segments_.push_back(current_);
            lastListed_ = current_.sequence;
        } else {
            unlisted.push_back(current_.path);
        }
        current_ = Segment{};
    }
    std::vector<Segment> expired = trimSegmentList();
    if (!cut) {
        // A segment still to be cut is listed once it is (onSegmentOpened).
        publishListing();
    }

    // Only listed segments take up numbers: players count the media sequence on from one
    // listed segment to the next, so a segment that never got listed (or never opened) gives
    // its number to the next one.
    sequence_ = lastListed_ + 1;
    headerAwaitingSource_.reset();
    bytesInSegment_ = 0;
    fileOffset_ = 0;
    const std::string name = hlsSegmentName(
        startSecond_, sequence_, syncType_.load() == HLSSyncType::AdtsAac ? "aac" : "mp3");
    const std::string path = fmt::format("{}/{}", directory_.string(), name);

    // Deleting, creating the directory and opening are disk calls too: the file pool does them.
    auto outcome = std::make_shared<OpenedSegment>(OpenedSegment{.path = path, .name = name});
    writeInProgress_ = true;
    vemo::async_file_task(
        strand_,
        [self = shared_from_this(), dir = directory_, path, unlisted = std::move(unlisted),
         expired = std::move(expired), cut = std::move(cut), clearDirectory, outcome] {
            if (clearDirectory) {
                clearSegmentDirectory(dir);
            }
            if (cut) {
                // The head of a frame whose write failed half-way.
                std::error_code ec;
                std::filesystem::resize_file(cut->first, cut->second, ec);
            }
            for (const std::string& p : unlisted) {
                std::error_code ec;
                std::filesystem::remove(p, ec);
            }
            for (const Segment& segment : expired) {
                std::error_code ec;
                std::filesystem::remove(segment.path, ec);
                if (!ec) {
                    outcome->deleted.push_back(segment.sequence);
                }
            }
            if (!unlisted.empty() || !outcome->deleted.empty()) {
                // Workers that served them let go of them now, not when their time is up.
                OpenFileCache::noteFilesRemoved();
            }
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            if (ec) {
                LOG(LogLevel::Error, "{}",
                    std::filesystem::filesystem_error("cannot create directories", dir, ec).what());
            }
            if (!self->isStopped()) {
                outcome->file = vemo::open_async_file(path, vemo::FileOpenMode::Write);
            }
        },
        [self = shared_from_this(), outcome, next = std::move(next)] {
            self->onSegmentOpened(*outcome, next);
        });
}

void HLSSegmenter::onSegmentOpened(const OpenedSegment& opened, Continuation next) {
    const std::vector<uint64_t>& deleted = opened.deleted;
    std::shared_ptr<vemo::async_file_handle> file = opened.file;
    writeInProgress_ = false;
    std::erase_if(segments_, [&](const Segment& s) {
        return s.expired && std::find(deleted.begin(), deleted.end(), s.sequence) != deleted.end();
    });
    publishListing();
    if (stopped_) {
        if (file) {
            // Nothing was written to it: an empty file would look like a segment to anyone
            // reading the directory until the mount's next segmenter clears it.
            file->close();
            vemo::async_file_task(
                strand_,
                [path = opened.path] {
                    std::error_code ec;
                    std::filesystem::remove(path, ec);
                },
                nullptr);
        }
        return;
    }
    if (!file) {
        // "Failed to open" was logged; the loop stays idle until a resume.
        return;
    }
    segmentFile_ = std::move(file);
    current_ = Segment{opened.path, opened.name, sequence_};
    writeSegmentHeader(std::move(next));
}

void HLSSegmenter::closeSegmentFile() {
    if (segmentFile_) {
        // The descriptor closes once the writes in flight on it have finished.
        segmentFile_->close();
        segmentFile_.reset();
    }
}

std::vector<HLSSegmenter::Segment> HLSSegmenter::trimSegmentList() {
    const auto alreadyExpired = std::count_if(segments_.begin(), segments_.end(),
                                              [](const Segment& s) { return s.expired; });
    int64_t n =
        static_cast<int64_t>(segments_.size()) - maxSegments_ - alreadyExpired - kExtraSegmentsKept;
    for (Segment& segment : segments_) {
        if (n <= 0) {
            break;
        }
        if (!segment.expired) {
            segment.expired = true;
            --n;
        }
    }
    std::vector<Segment> expired;
    std::copy_if(segments_.begin(), segments_.end(), std::back_inserter(expired),
                 [](const Segment& s) { return s.expired; });
    return expired;
}

void HLSSegmenter::writeSegmentHeader(Continuation next) {
    std::shared_ptr<HLSStreamInput> input = input_.load();
    if (!input) {
        // The source left while the file was being opened. Without one there is neither a
        // title nor a clock rate, and a timestamp of zero would make players place the
        // segment's audio at the start of the stream.
        headerAwaitingSource_ = std::move(next);
        return;
    }
    const int32_t sampleRate = input->inputSamplerate();
    auto header = std::make_shared<const std::vector<uint8_t>>(packedAudioHeader(
        hlsTimestamp(samplesWritten_, sampleRate > 0 ? static_cast<uint32_t>(sampleRate) : 0),
        input->title()));
    writeInProgress_ = true;
    vemo::write_buffer bytes{std::shared_ptr<const uint8_t>(header, header->data()),
                             header->size()};
    vemo::async_write_at(
        strand_, segmentFile_, fileOffset_, std::move(bytes),
        [self = shared_from_this(), next = std::move(next)](
            const boost::system::error_code& ec, size_t n) { self->onHeaderWritten(ec, n, next); });
}

void HLSSegmenter::onHeaderWritten(const boost::system::error_code& ec, size_t bytes,
                                   Continuation next) {
    writeInProgress_ = false;
    fileOffset_ += bytes;
    if (ec) {
        LOG(LogLevel::Error, "Overlapped write to HLS segment failed. {}", ec.message());
        LOG(LogLevel::Error, "Error writing HLS file: {}", ec.message());
    } else {
        bytesInSegment_ += static_cast<int32_t>(bytes);
        current_.headerWritten = true;
    }
    next();
}

void HLSSegmenter::publishListing() {
    auto listing = std::make_shared<Listing>();
    listing->segmentSize = segmentSize_;
    listing->maxSegments = maxSegments_;
    listing->segments.reserve(segments_.size());
    for (const Segment& s : segments_) {
        listing->segments.push_back({s.name, s.sequence, s.duration});
    }
    listing_.store(std::move(listing));
}

int HLSSegmenter::mediaPlaylist(std::string& out, const HLSPlaylistAddress& address) const {
    std::shared_ptr<HLSStreamInput> input = input_.load();
    if (!input) {
        return kDefaultHLSTargetDuration;
    }
    std::shared_ptr<const Listing> listing = listing_.load();
    HLSMediaPlaylist playlist;
    playlist.address = address;
    playlist.mount = options_.mount;
    playlist.title = input->title();
    playlist.bitrate = input->bitrate();
    playlist.segmentSize = listing->segmentSize;
    playlist.maxSegments = listing->maxSegments;
    playlist.segments = listing->segments;
    return appendMediaPlaylist(out, playlist);
}

int HLSSegmenter::targetDuration() const {
    std::shared_ptr<HLSStreamInput> input = input_.load();
    if (!input) {
        return kDefaultHLSTargetDuration;
    }
    std::shared_ptr<const Listing> listing = listing_.load();
    return hlsTargetDuration(listing->segmentSize, input->bitrate(),
                             listedSegments(listing->segments, listing->maxSegments));
}
