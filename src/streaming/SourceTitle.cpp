// A source's title: storing it, announcing it (playlist log, server-sent
// events, history) and the midroll ad break that a title with the ad marker
// starts.
#include <chrono>
#include <limits>
#include <optional>

#include "ads/MidrollAdList.h"
#include "client/BeastHTTPFactory.h"
#include "foundation/Clock.h"
#include "foundation/MountConfig.h"
#include "foundation/ServerConfig.h"
#include "foundation/StreamingException.h"
#include "frontend/FrontendTimeouts.h"
#include "frontend/ServerContext.h"
#include "logger/Logger.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPSSEMetadataSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/ListenerRegistry.h"
#include "streaming/SourceTitle.h"
#include "streaming/StreamingServices.h"

namespace asio = boost::asio;

namespace {

// Where the ads of one list go: first into the source's list of the break (so a listener that
// joins from now on finds the ad), then to the listeners already there. An ad of a break that
// a newer one has replaced goes nowhere.
class SourceAdBreakSink : public MidrollAdSink {
  public:
    SourceAdBreakSink(std::shared_ptr<HTTPSourceSession> source, std::optional<int64_t> markerBreak)
        : source_(std::move(source)), markerBreak_(markerBreak) {}

    void deliverAd(const std::shared_ptr<const MidrollAd>& ad) override {
        if (source_->addPendingAd(ad)) {
            source_->streaming().listeners().insertAd(std::string(source_->mount()), ad);
        }
    }

    int64_t startAdBreak(int32_t totalDurationMsec) override {
        if (!markerBreak_) {
            return source_->startMidrollBreak(totalDurationMsec);
        }
        asio::post(source_->getStrand(), [source = source_, start = *markerBreak_] {
            // A reply that comes after a newer marker leaves that break's timer alone.
            if (source->adMarkerTime() == start) {
                source->startAdBreakTimer();
            }
        });
        return *markerBreak_;
    }

    std::optional<AudioFormat> audioFormat() const override { return source_->audioFormat(); }

  private:
    std::shared_ptr<HTTPSourceSession> source_;
    std::optional<int64_t> markerBreak_;
};

}  // namespace

void HTTPSourceSession::setTitle(const std::string& title) {
    bool markerAccepted = false;
    uint32_t durationMs = 0;
    if (findAdMarker(title, durationMs)) {
        if (auto config = mountConfig()) {
            const int64_t breakStart = beginAdBreak(durationMs);
            markerAccepted = true;
            // The webhook names the title the marker replaces; the socket and the
            // timer are touched on the source's own strand only.
            auto previous = titleSnapshot();
            asio::post(*strand_, [self = sharedFromThis(), config, durationMs, breakStart,
                                  song = previous ? *previous : std::string()] {
                self->requestMidroll(config, durationMs, song, breakStart);
                // The break ends on time even when no ad list is ever accepted; an
                // accepted list restarts the timer from its own start.
                self->startAdBreakTimer();
            });
        }
    }

    {
        std::lock_guard lock(mutex_);
        auto current = stream_.title.load();
        if (current && *current == title) {
            return;
        }
        stream_.title.store(std::make_shared<const std::string>(
            markerAccepted ? streaming_->config().defaultMidrollTitle : title));
    }

    const uint32_t listeners = streaming_->listeners().listenerCount(mount_);
    logPlaylist(mount_, static_cast<int32_t>(listeners), title);

    {
        // Read under the lock that orders the stores, so that concurrent updates announce
        // their titles in the order they were stored and the last event is the last title.
        std::lock_guard lock(mutex_);
        auto current = stream_.title.load();
        for (const auto& [key, subscriber] : metadataSubscribers_) {
            subscriber->sendEvent(current);
        }
    }

    titleHistory_.add(title);
}

void HTTPSourceSession::requestMidroll(const std::shared_ptr<const MountConfig>& config,
                                       uint32_t durationMs, const std::string& previousTitle,
                                       int64_t breakStart) {
    if (config->midrollWebhookUrl.empty()) {
        LOG(LogLevel::Warning,
            "{}: Ad requested by song metadata but no midroll webhook URL "
            "specified in config "
            "file. Ignoring.",
            mount_);
        return;
    }
    boost::system::error_code localError;
    boost::system::error_code remoteError;
    auto local = socket_.local_endpoint(localError);
    auto remote = socket_.remote_endpoint(remoteError);
    if (localError || remoteError) {
        return;  // the connection is already gone
    }
    auto form = std::make_shared<HeaderMap>();
    (*form)["action"] = "midroll_req";
    auto headers = sourceHeaders();
    for (const char* name : {"content-type", "ice-bitrate", "ice-channels", "ice-samplerate"}) {
        auto it = headers->find(name);
        if (it != headers->end()) {
            (*form)[name] = it->second;
        }
    }
    (*form)["duration_msec"] = std::to_string(durationMs);
    (*form)["ip"] = remote.address().to_string();
    (*form)["mount"] = mount_;
    (*form)["port"] = std::to_string(local.port());
    (*form)["server"] = local.address().to_string();
    (*form)["song"] = previousTitle;

    auto factory = std::make_shared<BeastHTTPFactory>(
        &server_->getIoContext(), &server_->getStrand(), server_->getClientContext());
    auto self = sharedFromThis();
    factory->request({.url = config->midrollWebhookUrl,
                      .method = BeastHTTPFactory::POST,
                      .params = form,
                      .proxy = &streaming_->config().proxy,
                      .keepAlive = [factory] {},
                      .onError = [self] { self->onMidrollRequestFailed(); },
                      .onResponse =
                          [self, breakStart](const std::string& head, const std::string& body) {
                              self->onMidrollResponse(head, body, breakStart);
                          }});
}

void HTTPSourceSession::onMidrollResponse(const std::string&, const std::string& body,
                                          int64_t breakStart) {
    // The reply's status is not looked at; its body is the ad list.
    playMidrollAds(body, *strand_, breakStart);
}

bool HTTPSourceSession::playMidrollAds(std::string body, const strand_t& strand,
                                       std::optional<int64_t> markerBreak) {
    return parseMidrollAds({std::move(body), mount_, strand, getServer()->getClientContext(),
                            std::make_shared<SourceAdBreakSink>(sharedFromThis(), markerBreak),
                            &streaming_->config()});
}

int64_t HTTPSourceSession::beginAdBreak(uint32_t durationMs) {
    std::lock_guard lock(mutex_);
    const int64_t start = steadyNowNanos();
    adMarkerTime_.store(start);
    adDuration_.store(durationMs);
    // A new break replaces a pending one: its ads are timed from the new start no more.
    pendingAds_.clear();
    return start;
}

int64_t HTTPSourceSession::startMidrollBreak(int32_t totalDurationMsec) {
    const int64_t start = beginAdBreak(static_cast<uint32_t>(totalDurationMsec));
    asio::post(*strand_, [self = sharedFromThis()] { self->startAdBreakTimer(); });
    return start;
}

void HTTPSourceSession::onMidrollRequestFailed() {
    LOG(LogLevel::Error, "{}: Midroll webhook request failed", mount_);
}

void HTTPSourceSession::startAdBreakTimer() {
    if (disconnected_.load()) {
        return;  // see endAdBreakTimer
    }
    uint32_t durationMs = adDuration_.load();
    LOG(LogLevel::Info, "Source: Ad break timer started ({} msec)", durationMs);
    // Setting the expiry cancels a wait still pending from an earlier break.
    adBreakTimer_.expires_at(saturatingDeadline(std::chrono::milliseconds(durationMs)));
    adBreakTimer_.async_wait(asio::bind_executor(
        *strand_, [self = sharedFromThis()](const boost::system::error_code& ec) {
            self->onAdBreakEnd(ec);
        }));
}

void HTTPSourceSession::endAdBreakTimer() {
    // The wait holds the session, and with it its read buffer and ring, until the break
    // would end, which a marker may put weeks away. Cancelled on the strand, after the
    // disconnected flag is set: a start queued before it either sees the flag or is
    // cancelled here.
    asio::post(*strand_, [self = sharedFromThis()] { self->adBreakTimer_.cancel(); });
}

void HTTPSourceSession::onAdBreakEnd(const boost::system::error_code& ec) {
    LOG(LogLevel::Info, "Source: Ad break complete");
    if (ec == asio::error::operation_aborted) {
        return;
    }
    std::lock_guard lock(mutex_);
    // A marker that arrived after this wait was set up starts a break of its own,
    // whose timer is already on its way: that break is not ended here.
    int64_t end = adMarkerTime_.load();
    int64_t length = static_cast<int64_t>(adDuration_.load()) * 1000000;
    if (end <= std::numeric_limits<int64_t>::max() - length && steadyNowNanos() < end + length) {
        return;
    }
    pendingAds_.clear();
    adDuration_.store(0);
}

bool HTTPSourceSession::addPendingAd(std::shared_ptr<const MidrollAd> ad) {
    std::lock_guard lock(mutex_);
    // One break's ads at most: those of a replaced break, and any beyond what one list may
    // hold, are not kept.
    if (ad->breakStart != adMarkerTime_.load() || pendingAds_.size() >= kMaxAdsPerList) {
        return false;
    }
    pendingAds_.push_back(std::move(ad));
    return true;
}

std::vector<std::shared_ptr<const MidrollAd>> HTTPSourceSession::pendingAds() {
    std::lock_guard lock(mutex_);
    return pendingAds_;
}

bool HTTPSourceSession::adBreakActive() const {
    return adDuration_.load() != 0;
}

AdMarker HTTPSourceSession::adMarker() {
    std::lock_guard lock(mutex_);
    return {adMarkerTime_.load(), adDuration_.load()};
}

void HTTPSourceSession::addMetadataSubscriber(
    const std::shared_ptr<HTTPSSEMetadataSession>& subscriber) {
    {
        std::lock_guard lock(mutex_);
        if (!disconnected_.load()) {
            metadataSubscribers_.try_emplace(subscriber->subscriberKey(), subscriber);
            return;
        }
    }
    // The source has already let its subscribers go: this one goes too.
    subscriber->sourceDisconnected();
}

void HTTPSourceSession::removeMetadataSubscriber(uint64_t key) {
    std::shared_ptr<HTTPSSEMetadataSession> removed;
    std::lock_guard lock(mutex_);
    auto it = metadataSubscribers_.find(key);
    if (it != metadataSubscribers_.end()) {
        removed = std::move(it->second);
        metadataSubscribers_.erase(it);
    }
    // `removed` is released after the lock (declared before it).
}

void HTTPSourceSession::shutdownMetadataSubscribers() {
    std::map<uint64_t, std::shared_ptr<HTTPSSEMetadataSession>> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(metadataSubscribers_);
        for (const auto& [key, subscriber] : gone) {
            subscriber->sourceDisconnected();
        }
    }
}
