// How a listener moves to another source (failover to a fallback mount, a take-over by a new
// source of the same format, or a move ordered by the manage action) and how it ends: the
// listener_remove webhook and the removal from the listener registry.

#include <chrono>

#include "audio/AudioFormat.h"
#include "audio/ReaderStartMode.h"
#include "foundation/Clock.h"
#include "foundation/MountConfig.h"
#include "foundation/ServerConfig.h"
#include "foundation/StreamingException.h"
#include "frontend/ServerContext.h"
#include "logger/Logger.h"
#include "stats/RealtimeStatsCollector.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/ListenerRemoveWebhook.h"
#include "streaming/StreamingServices.h"

namespace asio = boost::asio;

HTTPListenerSession::~HTTPListenerSession() {
    // A session destroyed without having been closed was never registered (the registry
    // holds its listeners alive), so only the webhook is left to send. Nothing on this path
    // may take a new shared reference to the object: there is none to take. The base
    // destructor then closes the connection and writes the access-log line.
    if (!closed_.load()) {
        notifyRemovalIfConfigured();
    }
}

void HTTPListenerSession::moveToSource(std::shared_ptr<HTTPSourceSession> target) {
    if (!target) {
        return;
    }
    // Called from whichever strand runs the source change; the move itself runs on this
    // listener's strand.
    asio::post(*strand_, [self = sharedFromThis(), target = std::move(target)]() mutable {
        self->onMoveToSource(std::move(target));
    });
}

void HTTPListenerSession::onMoveToSource(std::shared_ptr<HTTPSourceSession> target) {
    if (closed_.load()) {
        return;
    }
    // The switch waits for the end of the frame being sent, so the listener never receives
    // the head of one frame joined to another stream, and for the write in flight. It
    // replaces any action set before.
    finishCurrentFrame();
    pipe_.deferAction([this, target = std::move(target)]() { switchToSource(target); });
}

void HTTPListenerSession::finishCurrentFrame() {
    pipe_.setCountdown(-1);
    if (!reader_) {
        return;
    }
    int64_t rest = -1;
    const uint64_t position = reader_->position();
    if (reader_->frameSynced()) {
        // The reader hands out whole frames and knows where the next one starts: what is
        // left is the rest of a frame larger than one write, usually nothing.
        const uint64_t boundary = reader_->nextFrameBoundary();
        rest = boundary > position ? static_cast<int64_t>(boundary - position) : 0;
    } else {
        // Nothing readable means no frame to finish either: the switch cuts whatever frame
        // went out last.
        const uint64_t readable = reader_->available();
        const AudioFrameInfo frame =
            readable > 0 ? reader_->findFrame(audioFormat_, source_->bitrate()) : AudioFrameInfo{};
        const uint64_t at = static_cast<uint64_t>(frame.offset);
        if (frame.length > 0 && at >= position && at - position <= readable) {
            rest = static_cast<int64_t>(at - position);
        } else {
            LOG(LogLevel::Error,
                "Insufficient buffered audio to complete the frame during failover. A glitch "
                "may be heard.");
            return;
        }
    }
    if (rest > 0) {
        // The completion of the write in flight counts its own bytes off the countdown,
        // and those were read before the countdown was set.
        rest += static_cast<int64_t>(pipe_.audioInFlight());
    }
    pipe_.setCountdown(static_cast<int32_t>(rest));
}

void HTTPListenerSession::switchToSource(std::shared_ptr<HTTPSourceSession> target) {
    ListenerRegistry& registry = source_->streaming().listeners();
    // Unregistered under the old mount first (which may stop an on-demand relay that has
    // no listeners left), registered again under the new one below.
    registry.removeListener(*this);
    if (closed_.load()) {
        return;
    }
    // A source that took the mount over with the same format shares the ring: the listener
    // reads on from where it is. Another ring is joined as a new reader would join it.
    const bool sameRing = target->audioBuffer() == reader_->buffer();
    source_ = std::move(target);
    sharedSource_.store(source_);
    if (!sameRing) {
        reader_.emplace(source_->audioBuffer(), startMode_);
        loopPacer_.reset(loopStartBurst());
        alignReader(false);
        if (audioFormat_ == AudioFormat::Ogg) {
            // The other ring carries another Ogg stream, which a decoder can only follow
            // from its own header pages. A source that has just connected (a primary mount
            // coming back) still holds its stream's first bytes, which are those pages:
            // reading from there spares the wait until the source has collected them.
            const auto& ring = source_->audioBuffer();
            if (ring && ring->totalWritten() < ring->capacity() / 2) {
                reader_->seek(ReaderStartMode::High);
            }
            sendOggHeaders_ = true;
        }
    }
    if (!registry.addListener(sharedFromThis())) {
        // Its id was taken meanwhile: a listener the registry does not hold would go
        // uncounted and unseen by every bulk operation.
        close();
        return;
    }
    pipe_.setCountdown(-1);
    // Ads belong to the break of the source they came from: the new one plays live.
    dropMidrollAds();
    if (streaming_ && !pipe_.busy()) {
        // The step runs now; the pacing visits go on at their own times.
        sendNext({});
    }
    // Before the response head is out, the head's completion starts the loop there.
}

void HTTPListenerSession::close() {
    if (closed_.load()) {
        return;
    }
    // The webhook counts this listener among the mount's listeners: it goes out before the
    // removal.
    notifyRemovalIfConfigured();
    HTTPSession::close();
    source_->streaming().listeners().removeListener(*this);
}

void HTTPListenerSession::notifyRemovalIfConfigured() {
    const std::string mount = source_ ? source_->mount() : path_;
    auto config = source_->streaming().config().getMountConfig(mount);
    if (config && !config->listenerRemoveUrl.empty()) {
        notifyListenerRemove(mount, config->listenerRemoveUrl);
    }
}

asio::ip::tcp::endpoint HTTPListenerSession::localEndpoint(boost::system::error_code& ec) const {
    return socket_.local_endpoint(ec);
}

void HTTPListenerSession::notifyListenerRemove(const std::string& mount, const std::string& url) {
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint local = localEndpoint(ec);
    if (ec) {
        LOG(LogLevel::Debug, "Listener remove webhook failed due to exception: {}", ec.message());
        return;
    }
    ListenerRemoveInfo info;
    info.listenerId = listenerId_;
    info.durationSeconds = connectedSeconds();
    info.peerAddress = remoteEndpoint_.address().to_string();
    info.listenerCount = source_ ? source_->streaming().listeners().listenerCount(mount) : 0;
    info.mount = mount;
    info.queryString = queryString_;
    info.localPort = local.port();
    info.localAddress = local.address().to_string();
    if (source_) {
        if (auto title = currentTitle()) {
            info.title = *title;
        }
    }
    sendListenerRemoveWebhook(*server_, url, source_->streaming().config().proxy, info);
}

void HTTPListenerSession::onClosed(const AccessLogEntry& entry) {
    // A pending wake at the end of a midroll ad's slot lets go of the session.
    if (ads_) {
        ads_->onClosed();
    }
    // Runs on this session's strand, so on its server's worker thread: the collector of that
    // thread takes the listening time. The user agent is the access log's ("-" when absent),
    // which the listener_add query looks up the same way.
    if (auto collector = server_->realtimeStatsCollector()) {
        const std::string mount = source_ ? source_->mount() : path_;
        collector->recordListenDuration({mount, entry.clientAddress, entry.userAgent},
                                        entry.durationSeconds);
    }
}
