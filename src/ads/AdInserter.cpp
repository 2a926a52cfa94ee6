#include "ads/AdInserter.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>

#include "ads/AdManager.h"
#include "foundation/AsyncFile.h"
#include "logger/Logger.h"

namespace {

// The ad files in memory, by the path of their cached copy: every entry that names the same
// cached file (in one list or in lists of other mounts) shares one read-only copy. A path's
// entry goes with the last MidrollAd that holds its copy.
//
// Threads: any; the mutex guards the table. The copies' deleters hold the table, so a copy
// released late (at exit) never reaches a table that is gone.
class LoadedAdFiles : public std::enable_shared_from_this<LoadedAdFiles> {
  public:
    static const std::shared_ptr<LoadedAdFiles>& instance() {
        static const auto files = std::make_shared<LoadedAdFiles>();
        return files;
    }

    std::shared_ptr<const std::string> find(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = byPath_.find(path);
        return it == byPath_.end() ? nullptr : it->second.lock();
    }

    // The copy of path: the one in memory already (two lists read the same new file at
    // once), else bytes, kept from now on.
    std::shared_ptr<const std::string> adopt(const std::string& path, std::string bytes) {
        std::lock_guard lock(mutex_);
        auto& slot = byPath_[path];
        if (auto held = slot.lock()) {
            return held;
        }
        std::shared_ptr<const std::string> copy(
            new std::string(std::move(bytes)),
            [files = shared_from_this(), path](const std::string* released) {
                delete released;
                files->forget(path);
            });
        slot = copy;
        return copy;
    }

  private:
    void forget(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = byPath_.find(path);
        // A copy made again since this one was let go stays.
        if (it != byPath_.end() && it->second.expired()) {
            byPath_.erase(it);
        }
    }

    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<const std::string>> byPath_;
};

}  // namespace

AdInserter::AdInserter(strand_t strand, ssl_context_ptr clientContext,
                       std::shared_ptr<MidrollAdSink> sink, std::vector<MidrollAdEntry> entries,
                       int64_t breakStart)
    : strand_(std::move(strand)),
      clientContext_(std::move(clientContext)),
      sink_(std::move(sink)),
      entries_(std::move(entries)),
      breakStart_(breakStart) {
    // One fetch per distinct URL, in the order of its first slot, so that the first ads of
    // the break are the first ready.
    std::map<std::string, std::size_t> byURL;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        auto [at, added] = byURL.try_emplace(entries_[i].url, fetches_.size());
        if (added) {
            fetches_.push_back({entries_[i].url, {}});
        }
        fetches_[at->second].entries.push_back(i);
    }
}

void AdInserter::start(AdManager& cache) {
    cache_ = &cache;
    boost::asio::dispatch(strand_, [self = shared_from_this()] { self->fetchMore(); });
}

void AdInserter::fetchMore() {
    while (inFlight_ < kMaxAdFetchesPerList && next_ < fetches_.size()) {
        ++inFlight_;
        fetchAd(next_++);
    }
}

void AdInserter::fetchAd(std::size_t index) {
    auto onPath = [self = shared_from_this(), index](const CachedAd& ad) {
        const auto format = self->sink_->audioFormat();
        const std::string path =
            format ? playableAdPath(ad, *format, self->fetches_[index].url) : ad.path;
        self->readAdFile(path, [self, index](std::shared_ptr<const std::string> audio) {
            self->queueMidrollAds(self->fetches_[index], audio);
        });
    };
    cache_->getAd(strand_, clientContext_, fetches_[index].url, std::move(onPath));
}

void AdInserter::readAdFile(const std::string& path, audio_callback_t completion) {
    std::error_code ec;
    if (!path.empty()) {
        [[maybe_unused]] const auto size = std::filesystem::file_size(path, ec);
    }
    if (path.empty() || ec) {
        LOG(LogLevel::Error, "Failed to read {}, aborting ad insertion", path);
        completion(nullptr);
        return;
    }
    if (auto copy = LoadedAdFiles::instance()->find(path)) {
        completion(std::move(copy));
        return;
    }
    auto file = std::make_shared<vemo::async_stream_file>();
    file->handle = vemo::open_async_file(path, vemo::FileOpenMode::Read);
    if (!file->handle) {
        completion(nullptr);
        return;
    }
    file->content.reserve(4096);
    vemo::async_read_all(
        file, strand_,
        [self = shared_from_this(), file, path, completion = std::move(completion)](
            const boost::system::error_code& readError, size_t) {
            file->handle->close();
            if (readError != boost::asio::error::eof) {
                completion(nullptr);
                return;
            }
            completion(LoadedAdFiles::instance()->adopt(path, std::move(file->content)));
        });
}

void AdInserter::queueMidrollAds(const Fetch& fetch,
                                 const std::shared_ptr<const std::string>& audio) {
    if (audio) {
        for (std::size_t index : fetch.entries) {
            const MidrollAdEntry& entry = entries_[index];
            sink_->deliverAd(std::make_shared<const MidrollAd>(
                MidrollAd{audio, entry.durationMsec, entry.offsetMsec, entry.title, breakStart_}));
        }
    }
    --inFlight_;
    fetchMore();
}
