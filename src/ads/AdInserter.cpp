#include "ads/AdInserter.h"

#include <filesystem>
#include <system_error>

#include "ads/AdManager.h"
#include "foundation/AsyncFile.h"
#include "logger/Logger.h"

AdInserter::AdInserter(strand_t strand, std::shared_ptr<boost::asio::ssl::context> clientContext,
                       std::shared_ptr<MidrollAdSink> sink)
    : strand_(std::move(strand)),
      clientContext_(std::move(clientContext)),
      sink_(std::move(sink)) {}

void AdInserter::fetchAd(AdManager& cache, MidrollAdEntry entry) {
    auto url = entry.url;
    cache.getAd(strand_, clientContext_, url,
                [self = shared_from_this(), entry = std::move(entry)](const std::string& path) {
                    self->readAdFile(path, [self, entry](std::shared_ptr<const std::string> audio) {
                        self->queueMidrollAd(entry, std::move(audio));
                    });
                });
}

void AdInserter::readAdFile(const std::string& path, audio_callback_t completion) {
    std::error_code ec;
    if (!path.empty()) {
        [[maybe_unused]] const auto size = std::filesystem::file_size(path, ec);
    }
    if (path.empty() || ec) {
        LOG(LogLevel::Error, "Failed to read {}, aborting ad insertion", path);
        return;
    }
    auto file = std::make_shared<vemo::async_stream_file>();
    file->handle = vemo::open_async_file(path, vemo::FileOpenMode::Read);
    if (!file->handle) {
        return;
    }
    file->content.reserve(4096);
    vemo::async_read_all(
        file, strand_,
        [self = shared_from_this(), file, completion = std::move(completion)](
            const boost::system::error_code& readError, size_t) {
            file->handle->close();
            if (readError != boost::asio::error::eof) {
                return;
            }
            completion(std::make_shared<const std::string>(std::move(file->content)));
        });
}

void AdInserter::queueMidrollAd(const MidrollAdEntry& entry,
                                std::shared_ptr<const std::string> audio) {
    auto ad = std::make_shared<const MidrollAd>(
        MidrollAd{std::move(audio), entry.durationMsec, entry.offsetMsec, entry.title});
    sink_->deliverAd(ad);
}
