#include "streaming/AudioFileSourceSession.h"

#include <algorithm>

#include "audio/MemoryMappedStreamAudioBuffer.h"
#include "foundation/AsyncFile.h"
#include "logger/Logger.h"
#include "streaming/StreamingServices.h"

namespace asio = boost::asio;

AudioFileSourceSession::AudioFileSourceSession(SourceSessionSetup setup, std::string path)
    : HTTPSourceSession(std::move(setup)), path_(std::move(path)) {}

AudioFileSourceSession::~AudioFileSourceSession() = default;

void AudioFileSourceSession::start() {
    struct Load {
        std::shared_ptr<MemoryMappedStreamAudioBuffer> file;
        std::error_code ec;
    };
    auto load = std::make_shared<Load>();
    auto self = std::static_pointer_cast<AudioFileSourceSession>(sharedFromThis());
    vemo::async_file_task(
        *strand_,
        [load, path = path_] {
            load->file = MemoryMappedStreamAudioBuffer::mapFile(path, load->ec);
        },
        [self, load] { self->onLoaded(std::move(load->file), load->ec); });
}

void AudioFileSourceSession::onLoaded(std::shared_ptr<MemoryMappedStreamAudioBuffer> file,
                                      std::error_code ec) {
    if (isClosed()) {
        return;
    }
    if (!file) {
        LOG(LogLevel::Error, "Memory mapping {} failed", escapeLogValue(path_));
        LOG(LogLevel::Error, "{}", ec.message());
        fail();
        return;
    }
    if (file->size() < kMinFileSize) {
        LOG(LogLevel::Error, "{}: Audio file {} is too small to play in a loop ({} bytes)", mount(),
            escapeLogValue(path_), file->size());
        fail();
        return;
    }
    replaceRing(file);
    // The file's first bytes go through the intake like an encoder's (the mapped ring takes
    // no writes): the codec and rates are probed from them, and an Ogg file's header pages
    // are collected for listeners that join in the middle.
    onAudioData(file->data(), std::min<uint64_t>(file->size(), kOggCollectLimit / 2));
    notifyReady();
}

bool AudioFileSourceSession::isConnected() const {
    return state() == SourceState::Active;
}

bool AudioFileSourceSession::waitUntilStarted(std::function<void()> onReady,
                                              std::function<void()> onFailure) {
    return waiters_.add(std::move(onReady), std::move(onFailure));
}

void AudioFileSourceSession::notifyReady() {
    setState(SourceState::Active);
    waiters_.ready();
}

void AudioFileSourceSession::fail() {
    // Closed (and out of the source map) before anyone hears of it, so that a request told
    // to fall back does not find this session again.
    close();
}

void AudioFileSourceSession::disconnect(bool noFallback) {
    setState(SourceState::Stopped);
    HTTPSourceSession::disconnect(noFallback);
    // Requests still waiting go on with the source that took the mount over (an encoder
    // admitted while the file loaded), or hear that the file will not play.
    auto current = streaming().sources().find(mount());
    if (current && current.get() != this) {
        waiters_.ready();
    } else {
        waiters_.failed();
    }
}
