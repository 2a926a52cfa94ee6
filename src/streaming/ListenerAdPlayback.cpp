// A listener's ads: the preroll before the stream, the midroll ads that replace the live
// stream during a source's ad break, and the postroll at the listening-time limit.
//
// Everything here runs on the listener's strand. Pre- and postrolls are files read chunk by
// chunk and written through the same gather list as the live audio (so the title blocks stay
// exactly at the metadata points); midroll ads are in memory and go out from the send step.
#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>

#include "ads/AdManager.h"
#include "foundation/AsyncFile.h"
#include "foundation/Clock.h"
#include "foundation/MountConfig.h"
#include "foundation/PathUtil.h"
#include "foundation/ServerConfig.h"
#include "frontend/HTTPStreamingServer.h"
#include "logger/Logger.h"
#include "streaming/AudioFrameSearch.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingServices.h"

namespace asio = boost::asio;

namespace {

bool isRemoteAdURL(const std::string& url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

// The ad URL of a mount setting, replaced by the listener's header of the same name (a URL
// authentication reply); a header value that is not a URL is ignored with warning.
enum class AdKind { Preroll, Postroll };

std::string adURL(const std::string& configured, const HeaderMap& headers, AdKind kind,
                  const std::string& mount) {
    auto it = headers.find(kind == AdKind::Preroll ? "preroll" : "postroll");
    if (it == headers.end()) {
        return configured;
    }
    if (!isRemoteAdURL(it->second)) {
        if (kind == AdKind::Preroll) {
            LOG(LogLevel::Warning,
                "{}: Dynamic preroll header must be a well-formed URL. Ignoring: {}", mount,
                escapeLogValue(it->second));
        } else {
            LOG(LogLevel::Warning,
                "{}: Dynamic postroll header must be a well-formed URL. Ignoring: {}", mount,
                escapeLogValue(it->second));
        }
        return {};
    }
    return it->second;
}

}  // namespace

ListenerAdState& HTTPListenerSession::adPlayback() {
    if (!ads_) {
        ads_ = std::make_unique<ListenerAdState>();
    }
    return *ads_;
}

std::shared_ptr<const std::string> HTTPListenerSession::currentTitle() const {
    if (playbackState_ == ListenerPlaybackState::MidrollAd && ads_ && !ads_->queue.empty()) {
        const auto& ad = ads_->queue.front();
        return std::shared_ptr<const std::string>(ad, &ad->title);
    }
    return source_->titleSnapshot();
}

// ---- preroll

void HTTPListenerSession::decidePreroll() {
    const ServerConfig& config = source_->streaming().config();
    auto mountConfig = source_->mountConfig();
    const std::string url = adURL(mountConfig ? mountConfig->prerollUrl : std::string(),
                                  requestHeaders(), AdKind::Preroll, source_->mount());
    if (url.empty() || !config.prerollEnabled) {
        startStreaming();
        return;
    }
    withAdFile(url, &HTTPListenerSession::playPreroll);
}

void HTTPListenerSession::withAdFile(const std::string& url,
                                     void (HTTPListenerSession::*then)(const std::string&)) {
    if (isRemoteAdURL(url)) {
        AdManager::instance(source_->streaming().config())
            .getAd(*strand_, server_->getClientContext(), url,
                   [self = sharedFromThis(), then](const std::string& path) {
                       ((*self).*then)(path);
                   });
        return;
    }
    std::string path = url;
    if (!resolveAdPath(path)) {
        close();
        return;
    }
    (this->*then)(path);
}

bool HTTPListenerSession::resolveAdPath(std::string& path) const {
    const auto& webRoot = source_->streaming().config().webRoot;
    std::error_code ec;
    auto resolved = std::filesystem::canonical(webRoot / path, ec);
    if (ec || !isPathInside(resolved, webRoot)) {
        return false;
    }
    path = resolved.string();
    return true;
}

void HTTPListenerSession::playPreroll(const std::string& path) {
    if (closed_.load()) {
        return;
    }
    playbackState_ = ListenerPlaybackState::Preroll;
    const bool playing = !path.empty() && streamAdFile(path, [this] { startStreaming(); });
    if (!playing) {
        // A preroll that cannot be played does not hold the listener: live audio at once.
        playbackState_ = ListenerPlaybackState::Live;
        startLiveStream();
    }
}

// ---- postroll

void HTTPListenerSession::onDurationLimit() {
    if (ads_ && ads_->postrollRequested) {
        return;
    }
    const ServerConfig& config = source_->streaming().config();
    auto mountConfig = source_->mountConfig();
    const std::string url = adURL(mountConfig ? mountConfig->postrollUrl : std::string(),
                                  requestHeaders(), AdKind::Postroll, source_->mount());
    if (url.empty() || !config.prerollEnabled) {
        close();
        return;
    }
    adPlayback().postrollRequested = true;
    withAdFile(url, &HTTPListenerSession::armPostroll);
}

void HTTPListenerSession::armPostroll(const std::string& path) {
    if (closed_.load()) {
        return;
    }
    finishCurrentFrame();
    endOfStreamCallback_ = [this, path] { playPostroll(path); };
    runPendingAction();
}

void HTTPListenerSession::playPostroll(const std::string& path) {
    if (playbackState_ == ListenerPlaybackState::Preroll) {
        close();
        return;
    }
    // The listener ends with the postroll: a midroll ad it was playing, or waiting for the
    // end of its slot, is over.
    dropMidrollAds();
    playbackState_ = ListenerPlaybackState::Postroll;
    if (path.empty() || !streamAdFile(path, [this] { close(); })) {
        close();
    }
}

// ---- the ad-file send loop

bool HTTPListenerSession::streamAdFile(const std::string& path, std::function<void()> completion) {
    ListenerAdState& ads = adPlayback();
    auto file = std::make_shared<vemo::async_stream_file>();
    file->handle = vemo::open_async_file(path, vemo::FileOpenMode::Read);
    if (!file->handle) {
        return false;
    }
    ads.file = std::move(file);
    ads.fileDone = std::move(completion);
    readAdChunk();
    return true;
}

void HTTPListenerSession::readAdChunk() {
    // One chunk at a time: the next read starts when the chunk is written, so a read that
    // ends the file never has a chunk of its own in flight.
    vemo::async_read(
        ads_->file, *strand_, ads_->chunk,
        [self = sharedFromThis()](const boost::system::error_code&, size_t) {
            if (self->closed_.load()) {
                return;
            }
            ListenerAdState& ads = *self->ads_;
            ads.chunkInFlight = true;
            self->gatherCount_ = 0;
            ads.chunkSent = self->appendPayload(reinterpret_cast<const uint8_t*>(ads.chunk.data()),
                                                ads.chunk.size());
            self->audioInFlight_ = 0;
            self->startWrite(false);
        },
        [self = sharedFromThis()](const boost::system::error_code& ec, size_t) {
            ListenerAdState& ads = *self->ads_;
            if (ec && ec != asio::error::eof) {
                LOG(LogLevel::Error, "Overlapped read of ad file failed. {}. Code {}", ec.message(),
                    ec.value());
            }
            ads.file->handle->close();
            ads.file.reset();
            std::string().swap(ads.chunk);
            auto done = std::move(ads.fileDone);
            ads.fileDone = nullptr;
            if (!self->closed_.load() && done) {
                done();
            }
        });
}

bool HTTPListenerSession::continueAdFile() {
    if (!ads_ || !ads_->chunkInFlight) {
        return false;
    }
    ListenerAdState& ads = *ads_;
    if (ads.chunkSent < ads.chunk.size()) {
        // A chunk with more title blocks than one gather list holds: its rest goes at once.
        gatherCount_ = 0;
        ads.chunkSent +=
            appendPayload(reinterpret_cast<const uint8_t*>(ads.chunk.data()) + ads.chunkSent,
                          ads.chunk.size() - ads.chunkSent);
        startWrite(false);
        return true;
    }
    ads.chunkInFlight = false;
    bytesSent_ += ads.chunk.size();
    // A source switch armed while the chunk was in flight happens between two chunks.
    runPendingAction();
    if (closed_.load()) {
        return true;
    }
    readAdChunk();
    return true;
}

// ---- midroll

void HTTPListenerSession::postInsertAd(std::shared_ptr<const MidrollAd> ad) {
    asio::post(*strand_, [self = sharedFromThis(), ad = std::move(ad)]() mutable {
        self->insertAd(std::move(ad));
    });
}

void HTTPListenerSession::insertAd(std::shared_ptr<const MidrollAd> ad) {
    if (closed_.load()) {
        return;
    }
    LOG(LogLevel::Info, "insertAd - duration: {} msec, offset: {} msec", ad->durationMsec,
        ad->offsetMsec);
    ListenerAdState& ads = adPlayback();
    auto& queue = ads.queue;
    if (std::find(queue.begin(), queue.end(), ad) != queue.end()) {
        // Already taken from the source's list when this listener joined the break.
        return;
    }
    // Ads arrive in the order their files became ready; they queue in the order of their
    // slots, behind the ad that is playing.
    auto at = queue.begin() + (ads.frontStarted && !queue.empty() ? 1 : 0);
    at = std::upper_bound(at, queue.end(), ad, [](const auto& a, const auto& b) {
        return a->offsetMsec < b->offsetMsec;
    });
    queue.insert(at, ad);
    if (playbackState_ != ListenerPlaybackState::Live || endOfStreamCallback_ || !streaming_) {
        // It waits in the queue: an ad or a switch is under way, or the stream has not
        // started (it then joins the break from the source's list).
        return;
    }
    startMidrollWhenDue();
}

int64_t HTTPListenerSession::adBreakElapsedMs() const {
    return (steadyNowNanos() - source_->adMarkerTime()) / 1000000;
}

void HTTPListenerSession::skipPassedAds() {
    ListenerAdState& ads = adPlayback();
    if (ads.frontStarted) {
        return;
    }
    const int64_t elapsed = adBreakElapsedMs();
    while (!ads.queue.empty()) {
        const auto& ad = ads.queue.front();
        if (elapsed < int64_t(ad->offsetMsec) + ad->durationMsec) {
            break;
        }
        // Its file came too late: playing it now would push every later ad out of its slot.
        LOG(LogLevel::Info, "{}: Ad slot at {} msec ended before the ad was ready, skipping it",
            source_->mount(), ad->offsetMsec);
        ads.queue.pop_front();
        ads.offset = 0;
    }
}

void HTTPListenerSession::startMidrollWhenDue() {
    skipPassedAds();
    const auto& queue = adPlayback().queue;
    if (queue.empty() || adBreakElapsedMs() < queue.front()->offsetMsec) {
        // The ad of the slot running now is not ready: live audio until the next ready
        // ad's slot starts (the send step looks again at every visit).
        return;
    }
    LOG(LogLevel::Info, "Setting end of stream callback and finishing current frame");
    endOfStreamCallback_ = [this] { beginMidrollPlayback(); };
    finishCurrentFrame();
    runPendingAction();
}

void HTTPListenerSession::beginMidrollPlayback() {
    adPlayback().offset = 0;
    playbackState_ = ListenerPlaybackState::MidrollAd;
    sendNext({});
}

void HTTPListenerSession::startStreaming() {
    if (!source_->adBreakActive()) {
        if (ads_) {
            ads_->queue.clear();
            ads_->frontStarted = false;
        }
        startLiveStream();
        return;
    }
    streaming_ = true;
    ListenerAdState& ads = adPlayback();
    const AdMarker marker = source_->adMarker();
    const int64_t elapsed = (steadyNowNanos() - marker.time) / 1000000;
    LOG(LogLevel::Info, "Current playback offset: {} (msec), listener id: {}", elapsed,
        listenerId_);
    // The source's list is complete (an ad reaches it before any listener), so the queue is
    // made from it alone; the ads arrive in the order their files became ready, so they are
    // put back in the order of their slots.
    auto pending = source_->pendingAds();
    std::stable_sort(pending.begin(), pending.end(),
                     [](const auto& a, const auto& b) { return a->offsetMsec < b->offsetMsec; });
    ads.queue.clear();
    ads.frontStarted = false;
    ads.offset = 0;
    for (const auto& ad : pending) {
        const int64_t start = ad->offsetMsec;
        const int64_t end = start + ad->durationMsec;
        if (elapsed >= start && elapsed < end && ad->durationMsec > 0) {
            const float share = float(elapsed - start) / float(ad->durationMsec);
            uint64_t offset = static_cast<uint64_t>(share * float(ad->audio->size()));
            const auto& audio = *ad->audio;
            auto frame =
                findFrameSync(WrappedBytes(std::span(reinterpret_cast<const uint8_t*>(audio.data()),
                                                     audio.size())),
                              offset, audioFormat_, source_->bitrate());
            // No frame start after the point: the ad is over for this listener.
            offset = frame ? *frame : audio.size();
            LOG(LogLevel::Info, "New listener during ad break - seeking ad to file offset {}",
                offset);
            ads.offset = offset;
            ads.frontStarted = true;
            ads.queue.push_back(ad);
        } else if (elapsed < start) {
            ads.queue.push_back(ad);
        }
    }
    if (!ads.queue.empty() && !ads.frontStarted) {
        // The ad of the slot running now is not ready (yet): live audio until the next ready
        // ad's slot starts.
        startLiveStream();
        return;
    }
    playbackState_ = ListenerPlaybackState::MidrollAd;
    sendNext({});
}

void HTTPListenerSession::sendMidroll() {
    ListenerAdState& ads = adPlayback();
    skipPassedAds();
    if (ads.queue.empty()) {
        playbackState_ = ListenerPlaybackState::Live;
        LOG(LogLevel::Warning, "{}: No ads provided for midroll for listener. Aborting midroll.",
            source_->mount());
        reader_->seek(ReaderStartMode::Live);
        alignReader(false);
        sendNext({});
        return;
    }
    const auto& ad = ads.queue.front();
    if (!ads.frontStarted) {
        if (adBreakElapsedMs() < ad->offsetMsec) {
            // Its slot is yet to come (an ad of an earlier slot was skipped meanwhile): the
            // live stream goes on from where it stopped.
            playbackState_ = ListenerPlaybackState::Live;
            sendNext({});
            return;
        }
        ads.frontStarted = true;
    }
    const uint64_t size = ad->audio->size();
    if (ads.offset < size) {
        gatherCount_ = 0;
        const std::size_t taken = appendPayload(
            reinterpret_cast<const uint8_t*>(ad->audio->data()) + ads.offset, size - ads.offset);
        ads.offset += taken;
        audioInFlight_ = taken;
        startWrite(ads.offset < size);
        return;
    }
    if (ads.waking) {
        // A pacing visit while the ad's slot runs: the wake at its end is set.
        return;
    }
    if (ads.queue.size() == 1) {
        LOG(LogLevel::Info, "Final ad in the queue");
    }
    deadline_ =
        steadyNowNanos() +
        std::chrono::nanoseconds(std::chrono::seconds(ad->durationMsec / 1000 + 15)).count();
    const int64_t end =
        source_->adMarker().time + (int64_t(ad->offsetMsec) + ad->durationMsec) * 1000000;
    LOG(LogLevel::Info, "Sleeping till end of ad playback (epoch: {} sec)", end / 1000000000);
    if (!ads.wake) {
        ads.wake = std::make_unique<asio::steady_timer>(*strand_);
    }
    ads.waking = true;
    ads.wake->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(end)));
    ads.wake->async_wait(asio::bind_executor(
        *strand_, withPooledHandlerMemory<HandlerBlocks>(
                      [self = sharedFromThis()](const boost::system::error_code& ec) {
                          // A wait cancelled (a close, a source switch) does not
                          // end the ad.
                          if (!ec) {
                              self->ads_->waking = false;
                              self->onAdPlaybackEnd();
                          }
                      })));
}

void HTTPListenerSession::dropMidrollAds() {
    if (ads_) {
        ads_->queue.clear();
        ads_->frontStarted = false;
        ads_->offset = 0;
        if (ads_->wake) {
            ads_->wake->cancel();
        }
        ads_->waking = false;
    }
    if (playbackState_ == ListenerPlaybackState::MidrollAd) {
        playbackState_ = ListenerPlaybackState::Live;
    }
}

void HTTPListenerSession::onAdPlaybackEnd() {
    if (closed_.load()) {
        return;
    }
    ListenerAdState& ads = adPlayback();
    if (!ads.queue.empty()) {
        ads.queue.pop_front();
    }
    ads.frontStarted = false;
    ads.offset = 0;
    skipPassedAds();
    if (!ads.queue.empty() && adBreakElapsedMs() >= ads.queue.front()->offsetMsec) {
        LOG(LogLevel::Info, "Scheduled end of ad playback reached, playing next ad.");
    } else {
        // No ad ready for the slot that starts now: back to the live stream just behind the
        // live edge, on a frame start. Ads of later slots wait in the queue for theirs.
        LOG(LogLevel::Info, "Scheduled end of ad playback reached, waking and resuming stream.");
        playbackState_ = ListenerPlaybackState::Live;
        reader_->seek(ReaderStartMode::Live);
        alignReader(false);
    }
    sendNext({});
}
