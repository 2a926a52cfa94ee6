#include "streaming/HTTPListenerSession.h"
#include "foundation/Clock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "audio/CodecKind.h"
#include "foundation/MountConfig.h"
#include "foundation/StreamingException.h"
#include "frontend/HTTPResponderImpl.h"
#include "logger/Logger.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/ListenerRegistry.h"
#include "streaming/ListenerResponseHead.h"
#include "streaming/ListenerSettings.h"
#include "streaming/StreamingServices.h"

namespace asio = boost::asio;

namespace {

// TCP_NOTSENT_LOWAT as a socket option.
class UnsentLowWater {
  public:
    explicit UnsentLowWater(int bytes) : bytes_(bytes) {}
    template <typename Protocol>
    int level(const Protocol&) const {
        return IPPROTO_TCP;
    }
    template <typename Protocol>
    int name(const Protocol&) const {
        return TCP_NOTSENT_LOWAT;
    }
    template <typename Protocol>
    const int* data(const Protocol&) const {
        return &bytes_;
    }
    template <typename Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof(bytes_);
    }

  private:
    int bytes_;
};

}  // namespace

HTTPListenerSession::HTTPListenerSession(tls_socket_t socket, ListenerSessionSetup setup)
    : HTTPSession(std::move(socket), std::move(setup.request)),
      source_(std::move(setup.source)),
      queryString_(std::move(setup.queryString)),
      listenerId_(setup.listenerId),
      headRequest_(setup.headRequest),
      startMode_(setup.startMode) {
    reader_.emplace(source_->audioBuffer(), setup.startMode);
    loopPacer_.reset(loopStartBurst());
    sharedSource_.store(source_);
    const CodecKind codec = source_->codec();
    codecKnown_ = codec != CodecKind::Uninitialized;
    sendIntervalMs_ = listener_settings::sendIntervalMs(listenerId_, codec);
    holdBackBytes_ = listener_settings::holdBackBytes(*source_->sourceHeaders());
    relayClient_ = listener_settings::isRelayClient(requestHeaders());

    if (auto config = source_->mountConfig()) {
        maxDurationSeconds_ = config->maxListenerDuration;
    }
    auto limit = requestHeaders().find("icecast-auth-timelimit");
    if (limit != requestHeaders().end()) {
        if (auto value = listener_settings::parseTimeLimit(limit->second)) {
            maxDurationSeconds_ = *value;
        }
    }

    // A listener lives for hours; only these fields are read after this point (status
    // documents and the access log, the ad decisions after the head, and the address of an HLS
    // player, resolved by its own constructor). Dropped here, before the session can be
    // registered, so that no other thread reads the map while it changes.
    std::erase_if(requestHeaders(), [](const auto& field) {
        const std::string& name = field.first;
        return name != "user-agent" && name != "referer" && name != "preroll" &&
               name != "postroll" && name != "x-forwarded-for";
    });

    if (setup.icyMetadata != 0) {
        metadataInterval_ =
            codec == CodecKind::FLAC ? IcyMetadata::kFlacInterval : IcyMetadata::kInterval;
    }
    bytesUntilMetadata_ = static_cast<int64_t>(metadataInterval_);
    alignReader(true);
}

std::shared_ptr<HTTPListenerSession> HTTPListenerSession::sharedFromThis() {
    return std::static_pointer_cast<HTTPListenerSession>(shared_from_this());
}

void HTTPListenerSession::start() {
    // The inactivity deadline is kept by the pacing visits, not by a timer of its own: the
    // base start(), which only arms that timer, does not run.
    const int64_t now = steadyNowNanos();
    deadline_ = now + inactivityTimeout().count();
    if (hasConnection()) {
        limitUnsentBytes();
        // Writes are non-blocking calls made at the pacing visits (on TLS too, where OpenSSL
        // writes the descriptor itself), and a plain connection's input is read at readiness.
        // If this is refused, both take the asynchronous path.
        boost::system::error_code ec;
        socket_.lowest_layer().non_blocking(true, ec);
        pacer_ = source_->streaming().pacingWheel(*strand_);
        pacer_->schedule(*this, now + int64_t(sendIntervalMs_) * 1000000);
    }
    sendResponseHead();
    discardClientInput();
}

void HTTPListenerSession::limitUnsentBytes() {
    // Without a bound the kernel's send buffer grows to megabytes for a listener that reads
    // slower than the stream, and the server never learns that it is behind. A refused
    // option only leaves the kernel's default.
    boost::system::error_code ec;
    socket_.lowest_layer().set_option(UnsentLowWater(listener_settings::unsentLimitBytes(
                                          source_->bitrate(), inactivityTimeout())),
                                      ec);
}

void HTTPListenerSession::sendResponseHead() {
    auto head = ListenerResponseHead::build(*source_->sourceHeaders(), source_->bitrate(),
                                            source_->samplerate(), metadataInterval_);
    writeHead({.status = 200,
               .reason = "OK",
               .contentTypeLine = head.contentTypeLine,
               .headersOnly = true,
               .extraHeaders = std::move(head.lines)});
    send([self = sharedFromThis()]() { self->onHeadersSent(); });
}

void HTTPListenerSession::onHeadersSent() {
    // The head is written; its text is not needed again.
    releaseResponseText();
    if (headRequest_) {
        close();
        return;
    }
    decidePreroll();
}

void HTTPListenerSession::startLiveStream() {
    streaming_ = true;
    playbackState_ = ListenerPlaybackState::Live;
    reader_->seek(startMode_);
    alignReader(false);
    sendNext({});
}

void HTTPListenerSession::discardClientInput() {
    if (socket_.isTLS() || !socket_.lowest_layer().non_blocking()) {
        // TLS input goes through the TLS layer, which answers alerts and a close_notify.
        // Pending for the listener's whole life: a readiness wait of its exact size.
        socket_.async_read_some(
            asio::buffer(clientReadBuffer_),
            asio::bind_executor(
                *strand_,
                withExactHandlerMemory(
                    [self = sharedFromThis()](const boost::system::error_code& ec, std::size_t) {
                        if (ec) {
                            self->onIoError(ec);
                            return;
                        }
                        self->discardClientInput();
                    })));
        return;
    }
    // A plain connection waits for readiness and then drops what arrived: the wait, pending for
    // the listener's whole life, costs less than a read and needs no buffer of its own.
    socket_.lowest_layer().async_wait(
        asio::ip::tcp::socket::wait_read,
        asio::bind_executor(
            *strand_,
            withExactHandlerMemory([self = sharedFromThis()](const boost::system::error_code& ec) {
                if (ec) {
                    self->onIoError(ec);
                    return;
                }
                self->dropClientInput();
            })));
}

void HTTPListenerSession::dropClientInput() {
    // One bounded read per readiness, so a peer that keeps sending cannot hold the strand. The
    // end of the input (eof) and a closed socket end the session like any read error.
    std::array<char, 1024> scratch;
    boost::system::error_code ec;
    socket_.lowest_layer().read_some(asio::buffer(scratch), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        onIoError(ec);
        return;
    }
    discardClientInput();
}

uint64_t HTTPListenerSession::loopStartBurst() const {
    // What a listener of this start point finds in a live mount's ring, which FLAC grows.
    const uint64_t liveRing = source_->codec() == CodecKind::FLAC
                                  ? HTTPSourceSession::kFlacRingSize
                                  : HTTPSourceSession::kInitialRingSize;
    return StreamAudioBufferReader::startDistanceOnFullRing(startMode_, liveRing);
}

void HTTPListenerSession::alignReader(bool newListener) {
    auto sourceHeaders = source_->sourceHeaders();
    const HeaderMap& headers = *sourceHeaders;
    auto it = headers.find("content-type");
    if (it == headers.end()) {
        return;
    }
    const std::string& type = it->second;
    if (type == "audio/aac" || type == "audio/aacp") {
        audioFormat_ = AudioFormat::AAC;
    } else if (type == "audio/mpeg") {
        audioFormat_ = AudioFormat::MPEG;
    } else if (type == "application/ogg") {
        audioFormat_ = AudioFormat::Ogg;
        if (newListener) {
            sendOggHeaders_ = true;
        }
    } else {
        return;
    }
    reader_->syncToFrame(audioFormat_, source_->bitrate());
}

void HTTPListenerSession::followCodec() {
    // A listener that joined before the source knew its codec paces itself by it once known
    // (FLAC needs the shorter interval to keep up). The ring itself is followed by the reader.
    if (!codecKnown_) {
        const CodecKind codec = source_->codec();
        if (codec != CodecKind::Uninitialized) {
            codecKnown_ = true;
            sendIntervalMs_ = listener_settings::sendIntervalMs(listenerId_, codec);
        }
    }
}

void HTTPListenerSession::sendNext(const boost::system::error_code& ec) {
    if (closed_.load() || ec) {
        return;
    }
    if (!socket_.is_open()) {
        return;
    }
    if (writeInFlight_) {
        if (restPending_) {
            restPending_ = false;
            writeGather();
        }
        // One write chain per listener: the next visit after its completion goes on.
        return;
    }
    if (maxDurationSeconds_ > 0 && connectedSeconds() >= int64_t(maxDurationSeconds_)) {
        onDurationLimit();
        if (closed_.load()) {
            return;
        }
    }
    followCodec();

    if (sendOggHeaders_) {
        // Cleared first: the header write may complete (and the next step run) at once.
        sendOggHeaders_ = false;
        const OggHeaderStep step = sendOggHeaderPages();
        if (step == OggHeaderStep::Wait) {
            sendOggHeaders_ = true;
            return;
        }
        if (step == OggHeaderStep::Writing) {
            return;
        }
        // Not needed: the stream itself starts with them; go on with the audio.
    }

    if (playbackState_ == ListenerPlaybackState::Live && ads_ && !ads_->queue.empty() &&
        !endOfStreamCallback_) {
        // Ads wait for their slots: the first one's may have started.
        startMidrollWhenDue();
        if (closed_.load() || playbackState_ != ListenerPlaybackState::Live) {
            return;
        }
    }
    if (playbackState_ == ListenerPlaybackState::MidrollAd) {
        sendMidroll();
        return;
    }
    if (playbackState_ == ListenerPlaybackState::Preroll ||
        playbackState_ == ListenerPlaybackState::Postroll) {
        // The ad file's own read-and-write chain sends until the ad ends.
        return;
    }
    if (playbackState_ != ListenerPlaybackState::Live) {
        LOG(LogLevel::Warning, "{}: Listener sending audio in unknown state", path_);
        return;
    }

    int64_t n = static_cast<int64_t>(reader_->available());
    if (endOfStreamCountdown_ < 0) {
        n = n <= holdBackBytes_ ? 0 : n - holdBackBytes_;
    } else if (endOfStreamCountdown_ > 0) {
        n = std::min<int64_t>(n, endOfStreamCountdown_);
    }
    const bool loops = reader_->buffer()->loops();
    if (loops) {
        n = std::min<int64_t>(
            n, static_cast<int64_t>(loopPacer_.allowance(steadyNowNanos(), source_->bitrate())));
    }
    const bool moreThanOneChunk = n > int64_t(ListenerWriteChunk::kSize);
    n = std::min<int64_t>(n, ListenerWriteChunk::kSize);
    if (n <= 0) {
        return;
    }
    if (chunk_.empty()) {
        chunk_ = ListenerWriteChunk::acquire();
    }
    // Copied under the ring's shared lock. A reader that was lapped finishes the frame it is
    // in and then skips to a frame near the live edge, so the block never splices frames.
    std::size_t copied = reader_->read(chunk_.data(), static_cast<uint64_t>(n));
    uint8_t* payload = chunk_.data();
    if (skipAfterHeaders_ > 0) {
        const std::size_t skip = std::min<uint64_t>(skipAfterHeaders_, copied);
        skipAfterHeaders_ -= skip;
        payload += skip;
        copied -= skip;
    }
    if (copied == 0) {
        chunk_.release();
        return;
    }
    if (loops) {
        loopPacer_.sent(copied);
    }
    gatherCount_ = 0;
    audioInFlight_ = appendPayload(payload, copied);
    startWrite(moreThanOneChunk);
}

HTTPListenerSession::OggHeaderStep HTTPListenerSession::sendOggHeaderPages() {
    const uint64_t position = reader_->position();
    if (position == 0) {
        // The listener starts at the very first byte of the stream, which holds the pages.
        return OggHeaderStep::NotNeeded;
    }
    auto pages = source_->oggHeaderPages();
    if (!pages || pages->empty()) {
        // A listener that joins while the source is still collecting them starts at the
        // oldest page the ring holds: while the ring is young that is the stream's first
        // page, so the listener gets the header pages as part of the stream itself.
        reader_->seek(ReaderStartMode::High);
        if (reader_->position() == 0) {
            return OggHeaderStep::NotNeeded;
        }
        // The source is still collecting them; the listener waits rather than starting
        // without the headers its decoder needs.
        return OggHeaderStep::Wait;
    }
    headerPages_ = std::move(pages);
    if (position < headerPages_->size()) {
        // The reader stands on one of the header pages themselves: they go out whole first,
        // and the stream resumes after them.
        skipAfterHeaders_ = headerPages_->size() - position;
    }
    gatherCount_ = 0;
    headerPagesSent_ = appendPayload(headerPages_->data(), headerPages_->size());
    audioInFlight_ = 0;
    startWrite(true);
    return OggHeaderStep::Writing;
}

std::size_t HTTPListenerSession::appendPayload(const uint8_t* data, std::size_t length) {
    std::shared_ptr<const std::string> title;
    std::size_t offset = 0;
    while (offset < length && gatherCount_ + 2 <= kMaxGather) {
        if (metadataInterval_ > 0 && bytesUntilMetadata_ <= 0) {
            if (!title) {
                title = currentTitle();
            }
            gather_[gatherCount_++] = icy_.next(title ? std::string_view(*title) : "");
            bytesUntilMetadata_ = static_cast<int64_t>(metadataInterval_);
        }
        std::size_t take = length - offset;
        if (metadataInterval_ > 0) {
            take = std::min<std::size_t>(take, static_cast<std::size_t>(bytesUntilMetadata_));
        }
        gather_[gatherCount_++] = asio::buffer(data + offset, take);
        offset += take;
        if (metadataInterval_ > 0) {
            bytesUntilMetadata_ -= static_cast<int64_t>(take);
        }
    }
    return offset;
}

void HTTPListenerSession::startWrite(bool continueAtOnce) {
    writeInFlight_ = true;
    continueAtOnce_ = continueAtOnce;
    gatherFirst_ = 0;
    writeGather();
}

void HTTPListenerSession::writeGather() {
    if (socket_.lowest_layer().non_blocking()) {
        // Most writes fit the socket's buffer at once: a non-blocking write finishes them
        // here, without a completion to dispatch and without keeping the block any longer.
        // What the socket does not take waits for the next pacing visit, which writes it
        // first: one write per interval also for a listener slower than the stream, and no
        // wait for the socket to drain in between.
        boost::system::error_code ec;
        // On TLS a write the socket does not take is repeated at the next visit with the same
        // bytes, as OpenSSL requires.
        std::size_t written =
            socket_.write_some(std::span<const asio::const_buffer>(gather_.data() + gatherFirst_,
                                                                   gatherCount_ - gatherFirst_),
                               ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            written = 0;
        }
        if (ec) {
            writeInFlight_ = false;
            onIoError(ec);
            return;
        }
        if (!dropWritten(written)) {
            if (written > 0) {
                // A slow reader that takes part of a write is alive: only a listener that
                // takes nothing for the whole deadline is closed.
                noteProgress();
            }
            restPending_ = true;
            // A listener the socket holds back is not one catching up.
            continueAtOnce_ = false;
            return;
        }
        onGatherWritten();
        return;
    }
    writeMore();
}

void HTTPListenerSession::writeMore() {
    // The gather list is written with write_some calls of our own rather than a composed
    // write: its operation fits a block of the thread's handler pool, so a steady
    // loop does not allocate.
    socket_.async_write_some(
        std::span<const asio::const_buffer>(gather_.data() + gatherFirst_,
                                            gatherCount_ - gatherFirst_),
        asio::bind_executor(
            *strand_,
            withPooledHandlerMemory<HandlerBlocks>(
                [self = sharedFromThis()](const boost::system::error_code& ec,
                                          std::size_t written) { self->onWritten(ec, written); })));
}

void HTTPListenerSession::onWritten(const boost::system::error_code& ec, std::size_t written) {
    if (ec) {
        writeInFlight_ = false;
        onIoError(ec);
        return;
    }
    if (!dropWritten(written)) {
        writeMore();
        return;
    }
    onGatherWritten();
}

bool HTTPListenerSession::dropWritten(std::size_t written) {
    while (gatherFirst_ < gatherCount_ && written >= gather_[gatherFirst_].size()) {
        written -= gather_[gatherFirst_].size();
        ++gatherFirst_;
    }
    if (gatherFirst_ < gatherCount_) {
        gather_[gatherFirst_] += written;
        return false;
    }
    return true;
}

void HTTPListenerSession::onGatherWritten() {
    writeInFlight_ = false;
    noteProgress();
    if (headerPages_) {
        if (headerPagesSent_ < headerPages_->size()) {
            // Header pages longer than one gather list: the rest follows at once.
            gatherCount_ = 0;
            headerPagesSent_ += appendPayload(headerPages_->data() + headerPagesSent_,
                                              headerPages_->size() - headerPagesSent_);
            startWrite(true);
            return;
        }
        headerPages_.reset();
        if (runPendingAction()) {
            return;
        }
        sendNext({});
        return;
    }
    if (continueAdFile()) {
        return;
    }
    onWriteComplete({}, audioInFlight_);
}

void HTTPListenerSession::onWriteComplete(const boost::system::error_code& ec,
                                          std::size_t written) {
    if (ec) {
        onIoError(ec);
        return;
    }
    chunk_.release();
    bytesSent_ += written;
    audioInFlight_ = 0;
    if (endOfStreamCountdown_ > 0) {
        endOfStreamCountdown_ = static_cast<int32_t>(
            std::max<int64_t>(int64_t(endOfStreamCountdown_) - int64_t(written), 0));
        if (endOfStreamCountdown_ > 0) {
            sendNext({});
            return;
        }
    }
    // An action armed while this write was in flight, or one whose frame end this write
    // reached, starts now.
    if (runPendingAction()) {
        return;
    }
    if (continueAtOnce_) {
        // More was readable than one block holds (a listener catching up): go on without
        // waiting for the next interval (posted, so that a long catch-up does not nest
        // calls).
        continueAtOnce_ = false;
        asio::post(*strand_, withPooledHandlerMemory<HandlerBlocks>(
                                 [self = sharedFromThis()]() { self->sendNext({}); }));
    }
}

bool HTTPListenerSession::runPendingAction() {
    if (!endOfStreamCallback_ || endOfStreamCountdown_ > 0 || writeInFlight_ || closed_.load()) {
        return false;
    }
    // Taken out before it runs, so that an action it arms is not cleared afterwards.
    auto callback = std::move(endOfStreamCallback_);
    endOfStreamCallback_ = nullptr;
    callback();
    return true;
}

void HTTPListenerSession::onPacingDue(int64_t tickNanos) {
    if (closed_.load()) {
        // Leaves the wheel.
        return;
    }
    // The next visit is one interval after this tick, not after the write completes, so the
    // listener keeps its interval exactly.
    pacer_->schedule(*this, tickNanos + int64_t(sendIntervalMs_) * 1000000);
    if (tickNanos >= deadline_) {
        close();
        return;
    }
    if (streaming_) {
        sendNext({});
    }
}

void HTTPListenerSession::noteProgress() {
    deadline_ = steadyNowNanos() + inactivityTimeout().count();
}
