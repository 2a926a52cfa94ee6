#include "streaming/HTTPSourceSession.h"

#include <algorithm>
#include <shared_mutex>

#include "audio/AudioFrameSearch.h"
#include "foundation/HeaderFields.h"
#include "foundation/MemoryReturn.h"
#include "foundation/MountConfig.h"
#include "foundation/ServerConfig.h"
#include "frontend/ServerContext.h"
#include "logger/Logger.h"
#include "streaming/SourceAudioHeaders.h"
#include "streaming/StreamingServices.h"

namespace asio = boost::asio;

HTTPSourceSession::HTTPSourceSession(tls_socket_t socket, SourceSessionSetup setup,
                                     std::string bufferedBody)
    : HTTPSession(std::move(socket), {.server = setup.server,
                                      .requestLine = std::move(setup.requestLine),
                                      .path = setup.mount,
                                      .headers = std::move(setup.headers),
                                      .bufferedBody = std::move(bufferedBody)}),
      streaming_(setup.streaming),
      mount_(std::move(setup.mount)),
      adBreakTimer_(getServer()->getIoContext()) {
    // A source's address is its peer's: no forwarded-for header is believed for sources. Set
    // before the session is mapped, so that readers on other threads see it settled.
    clientAddress_ = remoteEndpoint_.address().to_string();
    setUpStream();
}

HTTPSourceSession::HTTPSourceSession(SourceSessionSetup setup)
    : HTTPSession({.server = setup.server,
                   .requestLine = std::move(setup.requestLine),
                   .path = setup.mount,
                   .headers = std::move(setup.headers)}),
      streaming_(setup.streaming),
      mount_(std::move(setup.mount)),
      adBreakTimer_(getServer()->getIoContext()) {
    setUpStream();
}

void HTTPSourceSession::setUpStream() {
    writeRing_ = std::make_shared<StreamAudioBuffer>(kInitialRingSize);
    stream_.ring.store(writeRing_);
    parseAudioHeaders(requestHeaders());
}

HTTPSourceSession::~HTTPSourceSession() {
    if (auto hls = hls_.exchange(nullptr)) {
        hls->stop();
    }
    noteReleasedConnectionState();
}

void HTTPSourceSession::stop() {
    HTTPSession::stop();
}

void HTTPSourceSession::close() {
    disconnect(false);
}

void HTTPSourceSession::disconnectAsync(bool noFallback) {
    asio::post(*strand_, [self = sharedFromThis(), noFallback] { self->disconnect(noFallback); });
}

std::shared_ptr<StreamAudioBuffer> HTTPSourceSession::audioBuffer() const {
    return stream_.ring.load();
}

bool HTTPSourceSession::isConnected() const {
    return true;
}

void HTTPSourceSession::applyConfig() {
    // Only HLS depends on the configuration, and the configuration is never reloaded.
    startHLS();
}

void HTTPSourceSession::startHLS() {
    if (hlsAvailable()) {
        return;
    }
    auto config = mountConfig();
    // A mount relayed as HLS passes its origin's segments through instead of making its own.
    if (!config || config->hlsRelay || !(streaming_->config().hlsEnabled || config->hlsEnabled)) {
        return;
    }
    if (auto output = streaming_->startHLS(sharedFromThis())) {
        if (auto replaced = hls_.exchange(std::move(output))) {
            replaced->stop();
        }
    }
}

std::shared_ptr<SourceHLSOutput> HTTPSourceSession::hlsOutput() const {
    auto hls = hls_.load();
    return hls ? hls : shownHLS_.load();
}

void HTTPSourceSession::showHLSOutputOf(const HTTPSourceSession& predecessor) {
    shownHLS_.store(predecessor.hls_.load());
}

bool HTTPSourceSession::hlsAvailable() const {
    auto hls = hls_.load();
    return hls && !hls->isStopped();
}

std::string HTTPSourceSession::title() const {
    return *stream_.title.load();
}

std::shared_ptr<const MountConfig> HTTPSourceSession::mountConfig() const {
    return streaming_->config().getMountConfig(mount_);
}

bool HTTPSourceSession::isOggContentType() const {
    return requestHeader("content-type") == "application/ogg";
}

std::string HTTPSourceSession::requestHeader(const std::string& name) const {
    return headerOrEmpty(*sourceHeaders(), name);
}

std::shared_ptr<HTTPSourceSession> HTTPSourceSession::sharedFromThis() {
    return std::static_pointer_cast<HTTPSourceSession>(shared_from_this());
}

void HTTPSourceSession::parseAudioHeaders(HeaderMap headers) {
    SourceAudioParameters params;
    params.bitrate = bitrate();
    params.samplerate = samplerate();
    params.channels = channels();
    params.inputSamplerate = inputSamplerate();
    params.format = audioFormat();
    parseSourceAudioHeaders(headers, params);
    headers_.store(std::make_shared<const HeaderMap>(std::move(headers)));
    stream_.bitrate.store(params.bitrate);
    stream_.samplerate.store(params.samplerate);
    stream_.channels.store(params.channels);
    stream_.inputSamplerate.store(params.inputSamplerate);
    stream_.format.store(params.format);
    if (params.oggHeadersPending) {
        oggHeadersPending_ = true;
    }
}

std::string HTTPSourceSession::formatKey() const {
    return makeFormatKey(samplerate(), channels(), requestHeader("content-type"));
}

void HTTPSourceSession::start() {
    HTTPSession::start();
    // The mount's HLS output runs before the encoder is answered: a player that asks for the
    // media playlist once the source is on air gets it, not a 404.
    startHLS();
    sendSourceResponse();
    LOG(LogLevel::Info, "{}: Source connected", mount_);
    setState(SourceState::Active);
    readMore();
}

void HTTPSourceSession::readMore() {
    if (closed_) {
        return;
    }
    readBody(asio::buffer(readBuffer_),
             [self = sharedFromThis()](const boost::system::error_code& ec, size_t bytes) {
                 self->onRead(ec, bytes);
             });
}

void HTTPSourceSession::onRead(const boost::system::error_code& ec, size_t bytes) {
    if (ec) {
        onIoError(ec);
        return;
    }
    if (closed_) {
        return;
    }
    if (bytes > 0) {
        setTimeout(inactivityTimeout());
        onAudioData(readBuffer_.data(), bytes);
    }
    readMore();
}

void HTTPSourceSession::onAudioData(const uint8_t* data, size_t length) {
    if (length == 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(intakeMutex_);
        if (intakeDetached_) {
            return;
        }
        writeRing_->write(data, length);
    }
    if (oggHeadersPending_) {
        collectOggHeaders(data, length);
        return;
    }
    if (codec() == CodecKind::Uninitialized) {
        detectAudioParameters();
    }
}

void HTTPSourceSession::collectOggHeaders(const uint8_t* data, size_t length) {
    if (oggCollected_.size() + length > kOggCollectLimit) {
        // The header reader never finished within its own limits: this is no Ogg stream
        // it can follow, and collecting further would only grow without end.
        oggHeadersPending_ = false;
        oggCollected_ = {};
        onBadOggHeaderSync();
        return;
    }
    oggCollected_.insert(oggCollected_.end(), data, data + length);
    if (oggCollected_.size() <= kOggParseThreshold) {
        return;
    }
    bool abort = false;
    bool complete = oggHeaderReader_.parse(oggCollected_.data(), oggCollected_.size(), abort);
    if (abort) {
        oggHeadersPending_ = false;
        oggCollected_ = {};
        onBadOggHeaderSync();
        return;
    }
    if (!complete) {
        return;
    }
    oggHeadersPending_ = false;
    oggCollected_ = {};
    oggHeaderPages_.store(
        std::make_shared<const std::vector<uint8_t>>(oggHeaderReader_.headerPages()));
    codec_.store(oggHeaderReader_.codec());
    if (codec() == CodecKind::FLAC) {
        // FLAC needs far more room than the first ring.
        growRing(kFlacRingSize);
    }
}

void HTTPSourceSession::onBadOggHeaderSync() {
    LOG(LogLevel::Error, "{}: Aborting source session due to bad Ogg header sync.", mount_);
    close();
}

void HTTPSourceSession::growRing(uint64_t capacity) {
    // The larger ring starts with the bytes written so far, and the readers of the old ring
    // follow it by themselves, so listeners that joined already go on reading a ring that
    // grows. A ring that is large enough already (taken over from a predecessor) stays.
    std::lock_guard<std::mutex> lock(intakeMutex_);
    if (intakeDetached_ || !hasWritableRing() || writeRing_->capacity() >= capacity) {
        return;
    }
    auto bigger = writeRing_->replaceWithLarger(capacity);
    writeRing_ = bigger;
    stream_.ring.store(std::move(bigger));
}

void HTTPSourceSession::restartOggHeaderCollection(bool collect) {
    oggHeaderReader_.reset();
    oggCollected_ = {};
    oggHeadersPending_ = collect;
}

void HTTPSourceSession::endStreamOnFrame() {
    std::lock_guard<std::mutex> lock(intakeMutex_);
    if (!intakeDetached_ && writeRing_ && hasWritableRing()) {
        writeRing_->rewindToFrameSync(audioFormat());
    }
}

void HTTPSourceSession::detectAudioParameters() {
    // The probe looks at the first bytes of the stream; only this session writes the ring,
    // so what is copied here cannot change meanwhile.
    auto ring = audioBuffer();
    {
        std::shared_lock lock(ring->mutex());
        const uint64_t held = ring->bytesWritten();
        const uint64_t oldest = ring->totalWritten() - held;
        probeBytes_.resize(static_cast<size_t>(std::min<uint64_t>(held, kProbeBytes)));
        ring->copyOutLocked(oldest, probeBytes_.data(), probeBytes_.size());
    }
    const CodecProbe probe = probeCodec(probeBytes_, audioFormat());
    const CodecKind codec = probe.codec;
    uint32_t rate = probe.samplerate.value_or(44100);
    uint32_t inputRate = probe.inputSamplerate.value_or(44100);
    uint32_t kbps = probe.kbps.value_or(128);
    if (codec != CodecKind::Uninitialized) {
        probeBytes_ = {};
    }
    if (rate == 0) {
        LOG(LogLevel::Warning, "{}: Invalid samplerate detected, defaulting to {}", mount_, 44100);
        rate = 44100;
    }
    if (inputRate == 0) {
        LOG(LogLevel::Warning, "{}: Invalid input samplerate detected, defaulting to {}", mount_,
            44100);
        inputRate = 44100;
    }
    if (kbps == 0) {
        LOG(LogLevel::Warning, "{}: Invalid bitrate detected, defaulting to 128", mount_);
        kbps = 128;
    }
    stream_.samplerate.store(static_cast<int32_t>(rate));
    stream_.inputSamplerate.store(static_cast<int32_t>(inputRate));
    stream_.bitrate.store(static_cast<int32_t>(kbps));
    codec_.store(codec);
}

void HTTPSourceSession::detachIntake() {
    std::lock_guard<std::mutex> lock(intakeMutex_);
    if (intakeDetached_) {
        return;
    }
    intakeDetached_ = true;
    // The encoder may have stopped mid-frame. Listeners that stay on the ring get the next
    // stream appended to this one, so this one has to end on a whole frame. Done under the
    // intake's lock: a hand-over of this source meanwhile (handOverTo starts here) waits for
    // it, so the successor writes only after the rewind, which never cuts into its bytes.
    if (writeRing_ && hasWritableRing()) {
        writeRing_->rewindToFrameSync(audioFormat());
    }
}

void HTTPSourceSession::replaceRing(std::shared_ptr<StreamAudioBuffer> ring) {
    std::lock_guard<std::mutex> lock(intakeMutex_);
    writeRing_ = ring;
    stream_.ring.store(std::move(ring));
}

void HTTPSourceSession::handOverTo(const std::shared_ptr<HTTPSourceSession>& successor) {
    // From here on none of this source's bytes reach the ring it gives away, and its stream
    // there ends on a whole frame. Before the session's lock: the ring's lock is taken alone.
    detachIntake();
    SourceStream::Snapshot handed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handed = stream_.snapshot(hasWritableRing());
    }
    successor->continueStream(handed);
    // Shown here before this source lets go of it, and by the successor until it holds it
    // (showHLSOutputOf): no moment of the hand-over leaves a playlist request without it.
    shownHLS_.store(hls_.load());
    // The ring's stream already ends on a whole frame (detachIntake): the successor's output
    // goes on from there.
    if (auto hls = hls_.exchange(nullptr)) {
        if (auto replaced = successor->hls_.exchange(hls); replaced && replaced != hls) {
            replaced->stop();
        }
        successor->shownHLS_.store(nullptr);
        hls->resume(successor);
    }
}

void HTTPSourceSession::continueStream(const SourceStream::Snapshot& handed) {
    std::lock_guard<std::mutex> lock(intakeMutex_);
    if (handed.ring) {
        writeRing_ = handed.ring;
    }
    stream_.continueFrom(handed);
}

void HTTPSourceSession::disconnect(bool noFallback) {
    if (closed_ || disconnected_.exchange(true)) {
        return;
    }
    HTTPSession::close();
    LOG(LogLevel::Info, "{}: Source disconnected", mount_);
    setState(SourceState::Stopped);
    // Listeners left on the ring wait for the next stream: it starts after a whole frame.
    // (After a hand-over the intake is cut already, and the ring is the successor's.)
    detachIntake();
    shutdownMetadataSubscribers();
    endAdBreakTimer();
    if (auto hls = hls_.load()) {
        hls->pause();
    }
    streaming_->removeSource(sharedFromThis(), noFallback);
}
