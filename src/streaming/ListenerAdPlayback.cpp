#include "streaming/ListenerAdPlayback.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string_view>

#include "ads/AdManager.h"
#include "audio/AudioFrameSearch.h"
#include "audio/ListenerWriteChunk.h"
#include "client/LogSafeURL.h"
#include "foundation/AsyncFile.h"
#include "foundation/Clock.h"
#include "foundation/HeaderFields.h"
#include "foundation/MountConfig.h"
#include "foundation/PathUtil.h"
#include "foundation/ServerConfig.h"
#include "frontend/FrontendTimeouts.h"
#include "frontend/ServerContext.h"
#include "logger/Logger.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingServices.h"

namespace asio = boost::asio;

namespace {

// An ad fetched through the ad cache rather than a path under the web root: the scheme is
// read as the cache reads it, in any case ("HTTPS://..." is no file name).
bool isRemoteAdURL(std::string_view url) {
    const std::string head = toLowerASCII(url.substr(0, 8));
    return head.starts_with("http://") || head == "https://";
}

}  // namespace

ListenerAdPlayback::ListenerAdPlayback(HTTPListenerSession& session) : session_(session) {}

ListenerAdPlayback::~ListenerAdPlayback() = default;

std::string ListenerAdPlayback::adURL(const HTTPSourceSession& source, const HeaderMap& headers,
                                      AdKind kind) {
    auto mountConfig = source.mountConfig();
    std::string url;
    if (mountConfig) {
        url = kind == AdKind::Preroll ? mountConfig->prerollUrl : mountConfig->postrollUrl;
    }
    const char* name = kind == AdKind::Preroll ? "preroll" : "postroll";
    auto it = headers.find(name);
    if (it != headers.end()) {
        url = it->second;
        if (!isRemoteAdURL(url)) {
            LOG(LogLevel::Warning, "{}: Dynamic {} header must be a well-formed URL. Ignoring: {}",
                source.mount(), name, escapeLogValue(it->second));
            url.clear();
        }
    }
    if (!source.streaming().config().prerollEnabled) {
        url.clear();
    }
    return url;
}

bool ListenerAdPlayback::resolveAdPath(const std::filesystem::path& webRoot, std::string& path) {
    // A path that begins with "/" names a file under the root, not outside it.
    const std::filesystem::path resolved = canonicalUnderRoot(webRoot, path);
    if (resolved.empty()) {
        return false;
    }
    path = resolved.string();
    return true;
}

std::shared_ptr<const std::string> ListenerAdPlayback::playingTitle() const {
    if (queue_.empty()) {
        return nullptr;
    }
    const auto& ad = queue_.front();
    return std::shared_ptr<const std::string>(ad, &ad->title);
}

void ListenerAdPlayback::onClosed() {
    if (wake_) {
        wake_->cancel();
    }
    if (adWait_) {
        adWait_->cancel();
    }
}

std::chrono::nanoseconds ListenerAdPlayback::adWaitTime() {
    static const std::chrono::nanoseconds wait =
        timeoutFromEnv("ZORVIK_AD_WAIT_MS", std::chrono::seconds(3));
    return wait;
}

// ---- pre- and postroll

void ListenerAdPlayback::playPrerollFrom(const std::string& url) {
    withAdFile(url, &ListenerAdPlayback::playPreroll);
}

void ListenerAdPlayback::requestPostroll(const std::string& url) {
    postrollRequested_ = true;
    if (session_.playbackState_ == ListenerPlaybackState::Preroll) {
        session_.close();
        return;
    }
    // Nothing of the live stream past the limit, whether or not the postroll is ready by the
    // end of the frame going out: a listener waiting for it hears the end of its buffer.
    session_.finishCurrentFrame();
    session_.pipe_.deferAction([this] { stopAtLimit(); });
    withAdFile(url, &ListenerAdPlayback::armPostroll);
}

void ListenerAdPlayback::keepStoppedPastLimit() {
    if (!stoppedAtLimit_ && !session_.pipe_.hasDeferredAction()) {
        stopAtLimit();
        return;
    }
    startPostrollWhenReady();
}

void ListenerAdPlayback::withAdFile(const std::string& url, Then then) {
    HTTPSourceSession& source = *session_.source_;
    if (isRemoteAdURL(url)) {
        // The listener hears nothing while it waits: an ad that is slow to come is skipped
        // instead (its download goes on for the listeners after this one).
        const uint64_t request = ++adRequest_;
        armAdWait(request, then, url);
        AdManager::instance(source.streaming().config())
            .getAd(*session_.strand_, session_.server_->getClientContext(), url,
                   [self = session_.sharedFromThis(), then, request, url](const CachedAd& ad) {
                       ListenerAdPlayback& ads = *self->ads_;
                       if (ads.takeAnswer(request)) {
                           (ads.*then)(playableAdPath(ad, self->audioFormat_, url));
                       }
                   });
        return;
    }
    std::string path = url;
    if (!resolveAdPath(source.streaming().config().webRoot, path)) {
        session_.close();
        return;
    }
    (this->*then)(path);
}

void ListenerAdPlayback::armAdWait(uint64_t request, Then then, const std::string& url) {
    if (!adWait_) {
        adWait_ = std::make_unique<asio::steady_timer>(*session_.strand_);
    }
    adWaiting_ = true;
    adWait_->expires_after(adWaitTime());
    adWait_->async_wait(
        asio::bind_executor(*session_.strand_, [self = session_.sharedFromThis(), request, then,
                                                url](const boost::system::error_code& ec) {
            ListenerAdPlayback& ads = *self->ads_;
            if (ec || self->isClosed() || !ads.takeAnswer(request)) {
                return;
            }
            LOG(LogLevel::Warning, "{}: Ad not ready within {} ms, going on without it: {}",
                self->source_->mount(),
                std::chrono::duration_cast<std::chrono::milliseconds>(adWaitTime()).count(),
                urlForLog(url));
            (ads.*then)(std::string());
        }));
}

bool ListenerAdPlayback::takeAnswer(uint64_t request) {
    if (!adWaiting_ || request != adRequest_) {
        return false;
    }
    adWaiting_ = false;
    adWait_->cancel();
    return true;
}

void ListenerAdPlayback::playPreroll(const std::string& path) {
    if (session_.isClosed()) {
        return;
    }
    session_.playbackState_ = ListenerPlaybackState::Preroll;
    const bool playing = streamAdFile(openAdFile(path), [this] { session_.startStreaming(); });
    if (!playing) {
        // A preroll that cannot be played does not hold the listener: live audio at once.
        session_.playbackState_ = ListenerPlaybackState::Live;
        session_.startLiveStream();
    }
}

void ListenerAdPlayback::armPostroll(const std::string& path) {
    if (session_.isClosed()) {
        return;
    }
    // Opened now: by the time it plays the cache may have put a new copy in its place.
    postrollFile_ = openAdFile(path);
    postrollAnswered_ = true;
    startPostrollWhenReady();
}

void ListenerAdPlayback::stopAtLimit() {
    if (stoppedAtLimit_) {
        return;
    }
    stoppedAtLimit_ = true;
    // The listener ends with the postroll: a midroll ad it was playing, or waiting for the
    // end of its slot, is over. The send step sends nothing from here.
    dropMidrollAds();
    session_.playbackState_ = ListenerPlaybackState::Postroll;
    startPostrollWhenReady();
}

void ListenerAdPlayback::startPostrollWhenReady() {
    // A write still in flight (what the socket held back of the last live block) goes first:
    // the send step after it comes here again.
    if (!stoppedAtLimit_ || !postrollAnswered_ || postrollStarted_ || session_.pipe_.busy() ||
        session_.isClosed()) {
        return;
    }
    postrollStarted_ = true;
    playPostroll(std::move(postrollFile_));
}

void ListenerAdPlayback::playPostroll(std::shared_ptr<vemo::async_stream_file> file) {
    if (!streamAdFile(std::move(file), [this] { session_.close(); })) {
        session_.close();
    }
}

std::shared_ptr<vemo::async_stream_file> ListenerAdPlayback::openAdFile(const std::string& path) {
    if (path.empty()) {
        return nullptr;
    }
    auto file = std::make_shared<vemo::async_stream_file>();
    file->handle = vemo::open_async_file(path, vemo::FileOpenMode::Read);
    return file->handle ? file : nullptr;
}

bool ListenerAdPlayback::streamAdFile(std::shared_ptr<vemo::async_stream_file> file,
                                      std::function<void()> completion) {
    if (!file) {
        return false;
    }
    file_ = std::move(file);
    fileDone_ = std::move(completion);
    readAdChunk();
    return true;
}

void ListenerAdPlayback::readAdChunk() {
    // One chunk at a time: the next read starts when the chunk is written, so a read that
    // ends the file never has a chunk of its own in flight.
    vemo::async_read(
        file_, *session_.strand_, chunk_,
        [self = session_.sharedFromThis()](const boost::system::error_code&, size_t) {
            if (self->isClosed()) {
                return;
            }
            const std::string& chunk = self->ads_->chunk_;
            self->pipe_.send(
                {.bytes = std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()),
                 .payload = PipePayload::AdFile});
        },
        [self = session_.sharedFromThis()](const boost::system::error_code& ec, size_t) {
            ListenerAdPlayback& ads = *self->ads_;
            if (ec && ec != asio::error::eof) {
                LOG(LogLevel::Error, "Overlapped read of ad file failed. {}. Code {}", ec.message(),
                    ec.value());
            }
            ads.file_->handle->close();
            ads.file_.reset();
            std::string().swap(ads.chunk_);
            auto done = std::move(ads.fileDone_);
            ads.fileDone_ = nullptr;
            if (!self->isClosed() && done) {
                done();
            }
        });
}

void ListenerAdPlayback::onChunkWritten() {
    if (session_.isClosed() || !file_) {
        return;
    }
    readAdChunk();
}

// ---- midroll

void ListenerAdPlayback::insertAd(std::shared_ptr<const MidrollAd> ad) {
    LOG(LogLevel::Info, "insertAd - duration: {} msec, offset: {} msec", ad->durationMsec,
        ad->offsetMsec);
    if (!ofCurrentBreak(*ad) || std::find(queue_.begin(), queue_.end(), ad) != queue_.end()) {
        // Of a break replaced meanwhile, or already taken from the source's list when this
        // listener joined the break.
        return;
    }
    // The ads waiting from a replaced break go (the one playing ends first): the queue holds
    // one break's ads.
    queue_.erase(
        std::remove_if(queue_.begin() + (frontStarted_ && !queue_.empty() ? 1 : 0), queue_.end(),
                       [this](const auto& queued) { return !ofCurrentBreak(*queued); }),
        queue_.end());
    // Ads arrive in the order their files became ready; they queue in the order of their
    // slots, behind the ad that is playing.
    auto at = queue_.begin() + (frontStarted_ && !queue_.empty() ? 1 : 0);
    at = std::upper_bound(at, queue_.end(), ad, [](const auto& a, const auto& b) {
        return a->offsetMsec < b->offsetMsec;
    });
    queue_.insert(at, std::move(ad));
    if (session_.playbackState_ != ListenerPlaybackState::Live ||
        session_.pipe_.hasDeferredAction() || !session_.streaming_) {
        // It waits in the queue: an ad or a switch is under way, or the stream has not
        // started (it then joins the break from the source's list).
        return;
    }
    startMidrollWhenDue();
}

int64_t ListenerAdPlayback::adBreakElapsedMs() const {
    return (steadyNowNanos() - session_.source_->adMarkerTime()) / 1000000;
}

bool ListenerAdPlayback::ofCurrentBreak(const MidrollAd& ad) const {
    return ad.breakStart == session_.source_->adMarkerTime();
}

void ListenerAdPlayback::skipPassedAds() {
    if (frontStarted_) {
        return;
    }
    const int64_t elapsed = adBreakElapsedMs();
    while (!queue_.empty()) {
        const auto& ad = queue_.front();
        if (!ofCurrentBreak(*ad)) {
            queue_.pop_front();
            offset_ = 0;
            continue;
        }
        if (elapsed < int64_t(ad->offsetMsec) + ad->durationMsec) {
            break;
        }
        // Its file came too late: playing it now would push every later ad out of its slot.
        LOG(LogLevel::Info, "{}: Ad slot at {} msec ended before the ad was ready, skipping it",
            session_.source_->mount(), ad->offsetMsec);
        queue_.pop_front();
        offset_ = 0;
    }
}

void ListenerAdPlayback::startMidrollWhenDue() {
    skipPassedAds();
    if (queue_.empty() || adBreakElapsedMs() < queue_.front()->offsetMsec) {
        // The ad of the slot running now is not ready: live audio until the next ready
        // ad's slot starts (the send step looks again at every visit).
        return;
    }
    LOG(LogLevel::Info, "Setting end of stream callback and finishing current frame");
    session_.finishCurrentFrame();
    session_.pipe_.deferAction([this] { beginMidrollPlayback(); });
}

void ListenerAdPlayback::beginMidrollPlayback() {
    offset_ = 0;
    session_.playbackState_ = ListenerPlaybackState::MidrollAd;
    session_.sendNext({});
}

void ListenerAdPlayback::forgetBreak() {
    queue_.clear();
    frontStarted_ = false;
}

void ListenerAdPlayback::joinBreak() {
    HTTPSourceSession& source = *session_.source_;
    session_.streaming_ = true;
    const int64_t elapsed = adBreakElapsedMs();
    LOG(LogLevel::Info, "Current playback offset: {} (msec), listener id: {}", elapsed,
        session_.listenerId_);
    // The source's list is complete (an ad reaches it before any listener), so the queue is
    // made from it alone; the ads arrive in the order their files became ready, so they are
    // put back in the order of their slots.
    auto pending = source.pendingAds();
    std::stable_sort(pending.begin(), pending.end(),
                     [](const auto& a, const auto& b) { return a->offsetMsec < b->offsetMsec; });
    queue_.clear();
    frontStarted_ = false;
    offset_ = 0;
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
                              offset, session_.audioFormat_, source.bitrate());
            // No frame start after the point: the ad is over for this listener.
            offset = frame ? *frame : audio.size();
            LOG(LogLevel::Info, "New listener during ad break - seeking ad to file offset {}",
                offset);
            offset_ = offset;
            frontStarted_ = true;
            queue_.push_back(ad);
        } else if (elapsed < start) {
            queue_.push_back(ad);
        }
    }
    if (!queue_.empty() && !frontStarted_) {
        // The ad of the slot running now is not ready (yet): live audio until the next ready
        // ad's slot starts.
        session_.startLiveStream();
        return;
    }
    session_.playbackState_ = ListenerPlaybackState::MidrollAd;
    session_.sendNext({});
}

void ListenerAdPlayback::sendMidroll() {
    skipPassedAds();
    if (queue_.empty()) {
        session_.playbackState_ = ListenerPlaybackState::Live;
        LOG(LogLevel::Warning, "{}: No ads provided for midroll for listener. Aborting midroll.",
            session_.source_->mount());
        session_.reader_->seek(ReaderStartMode::Live);
        session_.alignReader(false);
        session_.sendNext({});
        return;
    }
    const auto& ad = queue_.front();
    if (!frontStarted_) {
        if (adBreakElapsedMs() < ad->offsetMsec) {
            // Its slot is yet to come (an ad of an earlier slot was skipped meanwhile): the
            // live stream goes on from where it stopped.
            session_.playbackState_ = ListenerPlaybackState::Live;
            session_.sendNext({});
            return;
        }
        frontStarted_ = true;
    }
    const uint64_t size = ad->audio->size();
    if (offset_ < size) {
        // One block's worth per send, as live audio goes: an action deferred meanwhile (a
        // source switch) waits for that much, not for the rest of the ad.
        const std::size_t take =
            static_cast<std::size_t>(std::min<uint64_t>(size - offset_, ListenerWriteChunk::kSize));
        const auto* data = reinterpret_cast<const uint8_t*>(ad->audio->data()) + offset_;
        offset_ += take;
        session_.pipe_.send({.bytes = std::span(data, take),
                             .payload = PipePayload::Audio,
                             .continueAtOnce = offset_ < size,
                             .keep = ad});
        return;
    }
    if (waking_) {
        // A pacing visit while the ad's slot runs: the wake at its end is set.
        return;
    }
    if (queue_.size() == 1) {
        LOG(LogLevel::Info, "Final ad in the queue");
    }
    session_.deadline_ =
        steadyNowNanos() +
        std::chrono::nanoseconds(std::chrono::seconds(ad->durationMsec / 1000 + 15)).count();
    const int64_t end =
        session_.source_->adMarkerTime() + (int64_t(ad->offsetMsec) + ad->durationMsec) * 1000000;
    LOG(LogLevel::Info, "Sleeping till end of ad playback (epoch: {} sec)", end / 1000000000);
    if (!wake_) {
        wake_ = std::make_unique<asio::steady_timer>(*session_.strand_);
    }
    waking_ = true;
    wake_->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(end)));
    wake_->async_wait(asio::bind_executor(
        *session_.strand_,
        withPooledHandlerMemory<ListenerWritePipe::HandlerBlocks>(
            [self = session_.sharedFromThis()](const boost::system::error_code& ec) {
                // A wait cancelled (a close, a source switch) does not end the ad.
                if (!ec) {
                    self->ads_->waking_ = false;
                    self->ads_->onAdPlaybackEnd();
                }
            })));
}

void ListenerAdPlayback::dropMidrollAds() {
    queue_.clear();
    frontStarted_ = false;
    offset_ = 0;
    if (wake_) {
        wake_->cancel();
    }
    waking_ = false;
    if (session_.playbackState_ == ListenerPlaybackState::MidrollAd) {
        session_.playbackState_ = ListenerPlaybackState::Live;
    }
}

void ListenerAdPlayback::onAdPlaybackEnd() {
    if (session_.isClosed()) {
        return;
    }
    if (!queue_.empty()) {
        queue_.pop_front();
    }
    frontStarted_ = false;
    offset_ = 0;
    skipPassedAds();
    if (!queue_.empty() && adBreakElapsedMs() >= queue_.front()->offsetMsec) {
        LOG(LogLevel::Info, "Scheduled end of ad playback reached, playing next ad.");
    } else {
        // No ad ready for the slot that starts now: back to the live stream just behind the
        // live edge, on a frame start. Ads of later slots wait in the queue for theirs.
        LOG(LogLevel::Info, "Scheduled end of ad playback reached, waking and resuming stream.");
        session_.playbackState_ = ListenerPlaybackState::Live;
        session_.reader_->seek(ReaderStartMode::Live);
        session_.alignReader(false);
    }
    session_.sendNext({});
}
