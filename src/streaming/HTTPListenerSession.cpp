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
      startMode_(setup.startMode),
      headRequest_(setup.headRequest),
      pipe_(*this) {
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
        pipe_.setMetadataInterval(codec == CodecKind::FLAC ? IcyMetadata::kFlacInterval
                                                           : IcyMetadata::kInterval);
    }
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
                                            source_->samplerate(), pipe_.metadataInterval());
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

void HTTPListenerSession::startStreaming() {
    if (!source_->adBreakActive()) {
        if (ads_) {
            ads_->forgetBreak();
        }
        startLiveStream();
        return;
    }
    adPlayback().joinBreak();
}

ListenerAdPlayback& HTTPListenerSession::adPlayback() {
    if (!ads_) {
        ads_ = std::make_unique<ListenerAdPlayback>(*this);
    }
    return *ads_;
}

std::shared_ptr<const std::string> HTTPListenerSession::currentTitle() const {
    if (playbackState_ == ListenerPlaybackState::MidrollAd && ads_) {
        if (auto title = ads_->playingTitle()) {
            return title;
        }
    }
    return source_->titleSnapshot();
}

void HTTPListenerSession::decidePreroll() {
    const std::string url =
        ListenerAdPlayback::adURL(*source_, requestHeaders(), ListenerAdPlayback::AdKind::Preroll);
    if (url.empty()) {
        startStreaming();
        return;
    }
    adPlayback().playPrerollFrom(url);
}

void HTTPListenerSession::onDurationLimit() {
    if (ads_ && ads_->postrollRequested()) {
        ads_->keepStoppedPastLimit();
        return;
    }
    const std::string url =
        ListenerAdPlayback::adURL(*source_, requestHeaders(), ListenerAdPlayback::AdKind::Postroll);
    if (url.empty()) {
        close();
        return;
    }
    adPlayback().requestPostroll(url);
}

void HTTPListenerSession::postInsertAd(std::shared_ptr<const MidrollAd> ad) {
    asio::post(*strand_, [self = sharedFromThis(), ad = std::move(ad)]() mutable {
        self->insertAd(std::move(ad));
    });
}

void HTTPListenerSession::insertAd(std::shared_ptr<const MidrollAd> ad) {
    if (closed_.load()) {
        return;
    }
    adPlayback().insertAd(std::move(ad));
}

void HTTPListenerSession::dropMidrollAds() {
    if (ads_) {
        ads_->dropMidrollAds();
    }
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
    if (pipe_.busy()) {
        // One write chain per listener: the next visit after its completion goes on. What
        // the socket held back of it goes first.
        pipe_.writeHeldBack();
        return;
    }
    if (maxDurationSeconds_ > 0 && connectedSeconds() >= int64_t(maxDurationSeconds_)) {
        onDurationLimit();
        if (closed_.load()) {
            return;
        }
    }
    followCodec();
    if (playbackState_ == ListenerPlaybackState::Preroll ||
        playbackState_ == ListenerPlaybackState::Postroll) {
        // The ad file's own read-and-write chain sends until the ad ends; nothing else goes
        // out between its chunks (the header pages of a source the listener moved to wait
        // for the live audio). Past the limit nothing goes out while the postroll is awaited.
        return;
    }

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

    if (playbackState_ == ListenerPlaybackState::Live && ads_ && ads_->hasQueuedAds() &&
        !pipe_.hasDeferredAction()) {
        // Ads wait for their slots: the first one's may have started.
        ads_->startMidrollWhenDue();
        if (closed_.load() || playbackState_ != ListenerPlaybackState::Live) {
            return;
        }
    }
    if (playbackState_ == ListenerPlaybackState::MidrollAd) {
        ads_->sendMidroll();
        return;
    }
    if (playbackState_ != ListenerPlaybackState::Live) {
        LOG(LogLevel::Warning, "{}: Listener sending audio in unknown state", path_);
        return;
    }

    int64_t n = static_cast<int64_t>(reader_->available());
    const int32_t countdown = pipe_.countdown();
    if (countdown < 0) {
        n = n <= holdBackBytes_ ? 0 : n - holdBackBytes_;
    } else if (countdown > 0) {
        n = std::min<int64_t>(n, countdown);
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
    // Copied under the ring's shared lock. A reader that was lapped finishes the frame it is
    // in and then skips to a frame near the live edge, so the block never splices frames.
    uint8_t* payload = pipe_.chunk();
    std::size_t copied = reader_->read(payload, static_cast<uint64_t>(n));
    if (skipAfterHeaders_ > 0) {
        const std::size_t skip = std::min<uint64_t>(skipAfterHeaders_, copied);
        skipAfterHeaders_ -= skip;
        payload += skip;
        copied -= skip;
    }
    if (copied == 0) {
        pipe_.releaseChunk();
        return;
    }
    if (loops) {
        loopPacer_.sent(copied);
    }
    pipe_.send({.bytes = std::span<const uint8_t>(payload, copied),
                .payload = PipePayload::Audio,
                .continueAtOnce = moreThanOneChunk});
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
    if (position < pages->size()) {
        // The reader stands on one of the header pages themselves: they go out whole first,
        // and the stream resumes after them.
        skipAfterHeaders_ = pages->size() - position;
    }
    const std::span<const uint8_t> bytes(pages->data(), pages->size());
    pipe_.send({.bytes = bytes, .payload = PipePayload::HeaderPages, .keep = std::move(pages)});
    return OggHeaderStep::Writing;
}

void HTTPListenerSession::onPipeWritten(PipePayload payload, std::size_t bytes) {
    noteProgress();
    // The access log counts the audio and the ad files, not the header pages.
    if (payload != PipePayload::HeaderPages) {
        bytesSent_ += bytes;
    }
}

void HTTPListenerSession::onPipeIdle(PipePayload payload, PipeNext next) {
    if (payload == PipePayload::AdFile) {
        ads_->onChunkWritten();
        return;
    }
    switch (next) {
        case PipeNext::Now:
            sendNext({});
            break;
        case PipeNext::Soon:
            // More was readable than one block holds (a listener catching up): go on without
            // waiting for the next interval (posted, so that a long catch-up does not nest
            // calls).
            asio::post(*strand_, withPooledHandlerMemory<ListenerWritePipe::HandlerBlocks>(
                                     [self = sharedFromThis()]() { self->sendNext({}); }));
            break;
        case PipeNext::Visit:
            break;
    }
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
    if (pipe_.busy()) {
        // What the socket held back goes first, also while a preroll plays before the send
        // loop has started.
        pipe_.writeHeldBack();
        return;
    }
    if (streaming_) {
        sendNext({});
    }
}

void HTTPListenerSession::noteProgress() {
    deadline_ = steadyNowNanos() + inactivityTimeout().count();
}
