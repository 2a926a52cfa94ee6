#include "streaming/HTTPRelaySession.h"

#include <charconv>

#include "client/HTTPClient.h"
#include "client/LogSafeURL.h"
#include "foundation/EnvironmentSetting.h"
#include "foundation/MountConfig.h"
#include "foundation/ServerConfig.h"
#include "frontend/ServerContext.h"
#include "logger/Logger.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/StreamingServices.h"

namespace asio = boost::asio;

namespace {

constexpr int kFallbackSteps = 5;
// An on-demand relay gives up once it has been down for more than this many checks.
constexpr int kOnDemandGiveUpChecks = 4;

}  // namespace

std::chrono::milliseconds HTTPRelaySession::checkInterval() {
    static const std::chrono::milliseconds interval =
        millisecondsFromEnvironment("ZORVIK_RELAY_CHECK_INTERVAL_MS", std::chrono::seconds(5));
    return interval;
}

HTTPRelaySession::HTTPRelaySession(RelaySetup setup)
    : HTTPSourceSession(std::move(setup.source)),
      url_(std::move(setup.url)),
      logUrl_(urlForLog(url_)),
      onDemand_(setup.onDemand),
      checkTimer_(getServer()->getIoContext()),
      // Only an on-demand relay is waited for: a persistent one may stay down for good.
      waiters_(!onDemand_) {
    // The reader's sink writes into this session; it is called only from onData, while the
    // session is alive.
    icySink_.onAudio = [this](const uint8_t* data, size_t length) { onAudioData(data, length); };
    icySink_.onTitle = [this](const std::string& title) { setTitle(title); };
}

HTTPRelaySession::~HTTPRelaySession() {
    // Nothing can call back any more (every callback held this session); the client's
    // connection, if any, ends with it.
    if (client_) {
        client_->stop({});
    }
}

std::shared_ptr<HTTPRelaySession> HTTPRelaySession::sharedRelay() {
    return std::static_pointer_cast<HTTPRelaySession>(shared_from_this());
}

void HTTPRelaySession::start() {
    asio::dispatch(*strand_, [self = sharedRelay()] { self->connect(); });
}

void HTTPRelaySession::close() {
    disconnect(false);
}

bool HTTPRelaySession::isConnected() const {
    // Not before the first upstream head either: a listener admitted then would wait on a
    // ring whose format nobody knows yet.
    return state() == SourceState::Active;
}

void HTTPRelaySession::connect() {
    if (isClosed()) {
        return;
    }
    armCheckTimer();
    resetStreamState();
    LOG(LogLevel::Error, "{}: Relay connecting to {}", mount(), logUrl_);
    setState(SourceState::Connecting);
    startClient();
}

void HTTPRelaySession::startClient() {
    if (client_) {
        client_->clearCallbacks();
    }
    client_ = std::make_shared<HTTPClient>(getServer()->getIoContext(), strand_,
                                           getServer()->getClientContext());
    connectionOpen_ = true;
    auto self = sharedRelay();
    client_->start(
        {.url = url_,
         .bindEndpoint = bindEndpoint_,
         .onHeaders = [self] { self->onConnected(); },
         .onClose = [self] { self->onDisconnected(); },
         .onData = [self](const uint8_t* data, size_t length) { self->onData(data, length); }});
}

void HTTPRelaySession::armCheckTimer() {
    checkTimer_.expires_after(checkInterval());
    checkTimer_.async_wait(asio::bind_executor(
        *strand_,
        [self = sharedRelay()](const boost::system::error_code& ec) { self->onCheckTimer(ec); }));
}

void HTTPRelaySession::resetStreamState() {
    icy_.reset(0);
    restartOggHeaderCollection(false);
}

void HTTPRelaySession::onConnected() {
    if (isClosed()) {
        return;
    }
    LOG(LogLevel::Info, "{}: Relay connected to {}", mount(), logUrl_);
    // Connected time and stream start count from this connection, not from the first one.
    restartClocks();
    droppedTime_ = std::chrono::milliseconds(0);
    everConnected_ = true;

    HeaderMap headers = client_->responseHeaders();
    int32_t interval = 0;
    if (auto it = headers.find("icy-metaint"); it != headers.end()) {
        const std::string& text = it->second;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), interval);
        if (ec != std::errc() || end != text.data() + text.size()) {
            // No way to tell audio from titles in what follows: this connection goes rather
            // than writing titles into the audio.
            LOG(LogLevel::Error, "{}: Invalid icy-metaint from {}: {}", mount(), logUrl_,
                escapeLogValue(text));
            dropUpstream();
            return;
        }
    }
    icy_.reset(interval > 0 ? interval : 0);

    oggStream_ = false;
    if (auto it = headers.find("content-type"); it != headers.end()) {
        if (it->second == "audio/aacp") {
            it->second = "audio/aac";
        } else if (it->second == "application/ogg" || it->second == "audio/ogg") {
            oggStream_ = true;
        }
    }
    restartOggHeaderCollection(oggStream_);
    if (auto it = headers.find("server");
        it != headers.end() && it->second.find("Nimble") != std::string::npos) {
        growRing(kNimbleRingSize);
    }
    parseAudioHeaders(std::move(headers));
    const std::string key = formatKey();

    if (state() == SourceState::Retrying) {
        streaming().addSource(mount(), sharedFromThis());
        if (key != lastFormatKey_ && !lastFormatKey_.empty()) {
            LOG(LogLevel::Info, "{}: Audio format changed, dropping listeners.", mount());
            streaming().listeners().closeListeners(mount());
        }
    }
    lastFormatKey_ = key;
    setState(SourceState::Active);
    // The segmenter first: an HLS request waiting for the stream asks for its playlist.
    startHLS();
    if (!oggStream_) {
        runReady();
    }
}

void HTTPRelaySession::onData(const uint8_t* data, size_t length) {
    if (isClosed()) {
        return;
    }
    if (icy_.feed(data, length, icySink_) == IcyStreamReader::Result::BadLength) {
        LOG(LogLevel::Error, "{}: Invalid metadata packet length {}", mount(), icy_.badLength());
        dropUpstream();
        return;
    }
    if (oggStream_ && !readyAnnounced_ && oggHeaderPages()) {
        runReady();
    }
}

void HTTPRelaySession::onBadOggHeaderSync() {
    LOG(LogLevel::Error, "{}: Closing relay due to bad Ogg header sync.", mount());
    close();
}

void HTTPRelaySession::dropUpstream() {
    // The client is inside its read handler (or the head's): stopped, it reads no further
    // and calls back no more, and its connection closes.
    if (client_) {
        client_->stop({});
        client_->clearCallbacks();
    }
    onDisconnected();
}

bool HTTPRelaySession::waitUntilStarted(std::function<void()> onReady,
                                        std::function<void()> onFailure) {
    return waiters_.add(std::move(onReady), std::move(onFailure));
}

void HTTPRelaySession::runReady() {
    readyAnnounced_ = true;
    waiters_.ready();
}

void HTTPRelaySession::runFailure() {
    waiters_.failed();
}

void HTTPRelaySession::onDisconnected() {
    connectionOpen_ = false;
    runFailure();
    if (isClosed()) {
        return;
    }
    LOG(LogLevel::Error, "{}: Relay disconnected from {}", mount(), logUrl_);
    setState(SourceState::Stopped);
    if (client_) {
        client_->clearCallbacks();
    }
    // The next stream goes on after the last whole frame of this one.
    endStreamOnFrame();
    if (isOggContentType()) {
        LOG(LogLevel::Info, "{}: Giving up due to Ogg container", mount());
        giveUp();
        return;
    }
    moveListenersAfterDrop();
    if (isClosed()) {
        return;
    }
    streaming().listeners().closeRelayClients(mount());
}

void HTTPRelaySession::moveListenersAfterDrop() {
    auto config = mountConfig();
    if (!config) {
        LOG(LogLevel::Warning, "{}: Relay dropped and removed from config. Closing.", mount());
        close();
        return;
    }
    if (config->fallbackMount.empty()) {
        return;
    }
    uint32_t listeners = 0;
    try {
        listeners = streaming().listeners().listenerCount(mount());
    } catch (const std::exception&) {
        LOG(LogLevel::Error, "{}: Exception while checking listener count during fallback.",
            mount());
    }
    if (listeners == 0) {
        return;
    }
    auto fallback = streaming().sources().find(config->fallbackMount);
    if (!fallback) {
        LOG(LogLevel::Warning,
            "{}: Relay dropped but no fallback source is active. Keeping listeners for now.",
            mount());
        return;
    }
    if (fallback->state() == SourceState::Active) {
        LOG(LogLevel::Info,
            "{}: Relay dropped and fallback is active ({}). Moving listeners to fallback.", mount(),
            config->fallbackMount);
        streaming().listeners().moveListeners(mount(), fallback);
        return;
    }
    if (auto further = fallbackSource()) {
        streaming().listeners().moveListeners(mount(), further);
        return;
    }
    LOG(LogLevel::Info,
        "{}: Relay dropped but all fallbacks are inactive ({}, status: {}). Dropping listeners.",
        mount(), config->fallbackMount, sourceStateName(fallback->state()));
    streaming().listeners().closeListeners(mount());
}

std::shared_ptr<HTTPSourceSession> HTTPRelaySession::fallbackSource() const {
    std::string current = mount();
    for (int step = 0; step < kFallbackSteps; ++step) {
        auto config = streaming().config().getMountConfig(current);
        if (!config || config->fallbackMount.empty()) {
            return nullptr;
        }
        current = config->fallbackMount;
        auto source = streaming().sources().find(current);
        if (source && source->state() == SourceState::Active) {
            return source;
        }
    }
    return nullptr;
}

void HTTPRelaySession::onCheckTimer(const boost::system::error_code& ec) {
    if (ec || isClosed()) {
        return;
    }
    if (!connectionOpen_) {
        droppedTime_ += checkInterval();
        if (!mountConfig()) {
            LOG(LogLevel::Info, "{}: Relay stream dropped and removed from config. Stopping.",
                mount());
            giveUp();
            return;
        }
        if (onDemand_) {
            const auto limit = checkInterval() * kOnDemandGiveUpChecks;
            if (droppedTime_ > limit) {
                LOG(LogLevel::Info,
                    "{}: Relay stream dropped for more than {} seconds. Giving up on {}", mount(),
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count(), logUrl_);
                giveUp();
                return;
            }
            if (!everConnected_) {
                LOG(LogLevel::Info,
                    "{}: Relay stream has never connected, giving up immediately: {}", mount(),
                    logUrl_);
                giveUp();
                return;
            }
        }
        if (state() != SourceState::Retrying) {
            LOG(LogLevel::Error, "{}: Relay reconnecting to {}", mount(), logUrl_);
            setState(SourceState::Retrying);
            resetStreamState();
            startClient();
        }
    }
    armCheckTimer();
}

void HTTPRelaySession::giveUp() {
    runFailure();
    LOG(LogLevel::Error, "{}: Relay disconnected from {} and giving up", mount(), logUrl_);
    checkTimer_.cancel();
    if (client_) {
        client_->stop({});
        client_->clearCallbacks();
        client_.reset();
    }
    close();
}

void HTTPRelaySession::disconnect(bool noFallback) {
    setState(SourceState::Stopped);
    if (!isClosed()) {
        if (client_) {
            client_->stop({});
            client_->clearCallbacks();
        }
        checkTimer_.cancel();
        HTTPSourceSession::disconnect(noFallback);
    }
    // A request still waiting for this relay goes to the source that replaced it (an encoder
    // that took the mount over), or hears that the stream will not come. At the end of the
    // process what they post is dropped with the contexts.
    auto current = streaming().sources().find(mount());
    if (noFallback && current && current.get() != this) {
        runReady();
    } else {
        runFailure();
    }
}
