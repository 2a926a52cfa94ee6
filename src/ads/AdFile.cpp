#include "ads/AdFile.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/operations.hpp>

#include "audio/AudioFileCheck.h"
#include "client/LogSafeURL.h"
#include "foundation/AsyncFile.h"
#include "foundation/HeaderFields.h"
#include "foundation/Md5.h"
#include "foundation/SharedConstBuffer.h"
#include "logger/Logger.h"

namespace {

constexpr std::string_view kCachedSuffix = ".vemocache";
constexpr std::string_view kTempSuffix = ".temp";
constexpr const char* kTempPattern = "%%%%-%%%%-%%%%-%%%%.temp";

// A content length is decimal digits only; anything else (a sign, spaces) is not one.
bool allOf(std::string_view text, bool (*accept)(char)) {
    for (char c : text) {
        if (!accept(c)) {
            return false;
        }
    }
    return true;
}

bool isUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The formats whose whole frames the file at path holds (CachedAd::formats). Blocking: run on
// the file pool, once per download.
uint32_t audioFormatsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::span file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    uint32_t formats = 0;
    for (AudioFormat format : {AudioFormat::AAC, AudioFormat::MPEG, AudioFormat::Ogg}) {
        if (holdsWholeFrames(file, format)) {
            formats |= 1u << static_cast<uint32_t>(format);
        }
    }
    return formats;
}

}  // namespace

std::string adCacheFileName(const std::string& url, const std::string& tag) {
    return md5Hex(url + tag) + std::string(kCachedSuffix);
}

bool isAdCacheFileName(const std::string& name) {
    const std::string_view text(name);
    if (endsWith(text, kCachedSuffix)) {
        const std::string_view stem = text.substr(0, text.size() - kCachedSuffix.size());
        return stem.size() == 32 && allOf(stem, isUpperHex);
    }
    if (endsWith(text, kTempSuffix)) {
        const std::string_view stem = text.substr(0, text.size() - kTempSuffix.size());
        if (stem.size() != 19) {
            return false;
        }
        for (size_t i = 0; i < stem.size(); ++i) {
            const bool hyphen = i % 5 == 4;
            if (hyphen ? stem[i] != '-' : !isLowerHex(stem[i])) {
                return false;
            }
        }
        return true;
    }
    return false;
}

struct AdFile::CachedFile {
    CachedFile(std::string p, uint32_t f) : path(std::move(p)), formats(f) {}
    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;
    ~CachedFile() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) {
            LOG(LogLevel::Error, "Failed to remove {}: {}", path, ec.message());
        }
    }

    const std::string path;
    const uint32_t formats;
};

struct AdFile::Settled {
    std::string finalPath;  // empty: the download did not end whole
    std::string renameError;
    uint32_t formats = 0;
};

struct AdFile::Download {
    explicit Download(const strand_t& s) : strand(s), deadline(s) {}

    strand_t strand;
    std::shared_ptr<HTTPClient> client;
    // The whole transfer's deadline, counted from its request.
    boost::asio::steady_timer deadline;
    std::string tag;
    int64_t contentLength = -1;
    uint64_t bytesReceived = 0;
    uint64_t writeOffset = 0;
    uint32_t writesInFlight = 0;
    std::string tempPath;
    std::shared_ptr<vemo::async_file_handle> tempFile;
    // A piece was dropped, a write failed or the size limit was passed: whatever arrives
    // now, the file on disk is not the whole body.
    bool failed = false;
    bool bodyEnded = false;
    bool settled = false;
};

AdFile::AdFile(std::string url, std::shared_ptr<const AdCacheSettings> settings)
    : url_(std::move(url)), logURL_(urlForLog(url_)), settings_(std::move(settings)) {}

AdFile::~AdFile() = default;

void AdFile::answer(const strand_t& strand, path_callback_t callback, cached_file_ptr file) {
    boost::asio::post(strand, [callback = std::move(callback), file = std::move(file)] {
        callback(file ? CachedAd{file->path, file->formats} : CachedAd{});
    });
}

void AdFile::notifyWaiters(std::deque<Waiter> waiters, const cached_file_ptr& file) {
    for (auto& waiter : waiters) {
        answer(waiter.strand, std::move(waiter.callback), file);
    }
}

void AdFile::fetch(const strand_t& strand, ssl_context_ptr clientContext,
                   path_callback_t callback) {
    std::unique_lock lock(mutex_);
    switch (state_) {
        case AdFileState::Ready: {
            const bool stale =
                std::chrono::steady_clock::now() - lastCheck_ > settings_->revalidateAfter;
            if (stale) {
                state_ = AdFileState::Revalidating;
            }
            cached_file_ptr file = file_;
            lock.unlock();
            // Answered once, with the file at hand: a revalidation that finds a new body
            // serves the callers after this one.
            answer(strand, std::move(callback), std::move(file));
            if (stale) {
                startDownload(strand, std::move(clientContext));
            }
            return;
        }
        case AdFileState::Revalidating: {
            cached_file_ptr file = file_;
            lock.unlock();
            answer(strand, std::move(callback), std::move(file));
            return;
        }
        case AdFileState::Downloading:
            waiters_.push_back({strand, std::move(callback)});
            return;
        case AdFileState::Empty:
            state_ = AdFileState::Downloading;
            waiters_.push_back({strand, std::move(callback)});
            lock.unlock();
            startDownload(strand, std::move(clientContext));
            return;
    }
}

void AdFile::startDownload(const strand_t& strand, ssl_context_ptr clientContext) {
    auto download = std::make_shared<Download>(strand);
    download->client = std::make_shared<HTTPClient>(strand.get_inner_executor().context(),
                                                    &download->strand, std::move(clientContext));
    download->client->setTimeout(settings_->downloadTimeout);
    // The wait for the transfer's deadline holds the transfer (which holds the client) until
    // the transfer ends and cancels it; the client's callbacks hold it weakly, so that a
    // transfer still running when the process stops goes with its io_context instead of
    // keeping itself, its client and its callers in a cycle. The body goes to disk piece by
    // piece as it arrives; redirects are followed by the client, the query goes upstream with
    // the path.
    boost::asio::dispatch(strand, [self = shared_from_this(), download] {
        download->deadline.expires_after(self->settings_->downloadDeadline);
        download->deadline.async_wait([self, download](const boost::system::error_code& ec) {
            self->onDownloadDeadline(download, ec);
        });
        const std::weak_ptr<Download> transfer = download;
        auto onData = [self, transfer](const uint8_t* data, std::size_t length) {
            if (auto held = transfer.lock()) {
                self->onDownloadData(held, data, length);
            }
        };
        auto onHeaders = [self, transfer] {
            if (auto held = transfer.lock()) {
                self->onDownloadHeaders(held);
            }
        };
        auto onClose = [self, transfer] {
            if (auto held = transfer.lock()) {
                self->onDownloadComplete(held);
            }
        };
        download->client->start({.url = self->url_,
                                 .onHeaders = std::move(onHeaders),
                                 .onClose = std::move(onClose),
                                 .onData = std::move(onData)});
    });
}

void AdFile::onDownloadDeadline(const std::shared_ptr<Download>& download,
                                const boost::system::error_code& ec) {
    if (ec || download->bodyEnded) {
        return;
    }
    LOG(LogLevel::Error, "Ad download not done within {} s, given up: {}",
        std::chrono::duration_cast<std::chrono::seconds>(settings_->downloadDeadline).count(),
        logURL_);
    download->failed = true;
    onDownloadComplete(download);
}

void AdFile::endTransfer(Download& download) {
    download.bodyEnded = true;
    // Lets go of the transfer the wait holds.
    download.deadline.cancel();
    download.client->stop(nullptr);
    // Also breaks the cycle transfer -> client -> callbacks -> transfer.
    download.client->clearCallbacks();
}

void AdFile::onDownloadHeaders(const std::shared_ptr<Download>& download) {
    if (download->bodyEnded) {
        return;
    }
    const auto& fields = download->client->responseHeaders();
    std::string tag;
    bool accepted = false;
    const auto length = fields.find("content-length");
    const ContentLength announced =
        length == fields.end() ? ContentLength{} : parseContentLengthValue(length->second);
    if (length == fields.end()) {
        LOG(LogLevel::Error, "Ad download failed: {} missing content-length header", logURL_);
    } else if (announced.kind == ContentLengthKind::Invalid) {
        LOG(LogLevel::Error, "Ad download failed: {} had invalid content-length of \"{}\"", logURL_,
            escapeLogValue(length->second));
    } else if (announced.exceeds(kMaxAdFileBytes)) {
        LOG(LogLevel::Error, "Ad exceeds max size, skipping: {} ({} bytes)", logURL_,
            escapeLogValue(length->second));
    } else {
        accepted = true;
        download->contentLength = static_cast<int64_t>(announced.length);
        // A server without entity tags is compared by length.
        tag = length->second;
        if (auto etag = fields.find("etag"); etag != fields.end()) {
            tag = etag->second;
        }
    }
    if (!accepted) {
        endAtHeaders(download, false);
        return;
    }

    bool unchanged = false;
    {
        std::lock_guard lock(mutex_);
        unchanged = state_ == AdFileState::Revalidating && tag == entityTag_;
        if (unchanged) {
            lastCheck_ = std::chrono::steady_clock::now();
            state_ = AdFileState::Ready;
        } else {
            // Callers from now on wait for the new body.
            state_ = AdFileState::Downloading;
        }
    }
    if (unchanged) {
        LOG(LogLevel::Info, "AdManager: ETag unchanged: {}", escapeLogValue(tag));
        endAtHeaders(download, true);
        return;
    }
    download->tag = tag;
    LOG(LogLevel::Info, "AdManager: New ad, downloading: {} (etag {})", logURL_,
        escapeLogValue(tag));
    openTempFile(*download);
}

void AdFile::endAtHeaders(const std::shared_ptr<Download>& download, bool unchanged) {
    download->settled = true;
    endTransfer(*download);
    if (unchanged) {
        return;
    }
    std::deque<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        state_ = AdFileState::Empty;
        waiters.swap(waiters_);
    }
    notifyWaiters(std::move(waiters), nullptr);
}

void AdFile::openTempFile(Download& download) {
    const std::string name = boost::filesystem::unique_path(kTempPattern).string();
    if (settings_->directory.empty()) {
        // Without a directory the file would land wherever the server happens to run.
        LOG(LogLevel::Error, "Failed to open {}", name);
        download.failed = true;
        return;
    }
    const std::string path = (std::filesystem::path(settings_->directory) / name).string();
    download.tempFile = vemo::open_async_file(path, vemo::FileOpenMode::Write);
    if (download.tempFile) {
        download.tempPath = path;
    } else {
        download.failed = true;
    }
}

void AdFile::onDownloadData(const std::shared_ptr<Download>& download, const uint8_t* data,
                            std::size_t length) {
    if (download->bodyEnded) {
        return;
    }
    if (download->failed || !download->tempFile) {
        // No file to write to: the rest of the body cannot make it whole.
        download->failed = true;
        onDownloadComplete(download);
        return;
    }
    if (download->bytesReceived + length > kMaxAdFileBytes) {
        LOG(LogLevel::Error, "Ad exceeded max size: {}", logURL_);
        download->failed = true;
        onDownloadComplete(download);
        return;
    }
    // Pieces are written without waiting for the one before, each at its own offset; each
    // write owns a copy of its bytes.
    const SharedConstBuffer piece(std::string_view(reinterpret_cast<const char*>(data), length));
    ++download->writesInFlight;
    vemo::async_write_at(
        download->strand, download->tempFile, download->writeOffset, piece.fileBuffer(),
        [self = shared_from_this(), download](const boost::system::error_code& ec, std::size_t) {
            self->onTempFileWritten(download, ec);
        });
    download->writeOffset += length;
    download->bytesReceived += length;
}

void AdFile::onTempFileWritten(const std::shared_ptr<Download>& download,
                               const boost::system::error_code& ec) {
    --download->writesInFlight;
    if (ec) {
        // A failed write fails every later one with the same error: reported once.
        if (!download->failed) {
            LOG(LogLevel::Error, "Overlapped write to ad file failed. {}", ec.message());
            LOG(LogLevel::Error, "Error writing ad file: {}", ec.message());
        }
        download->failed = true;
        // The rest of the body cannot make the file whole.
        onDownloadComplete(download);
        return;
    }
    if (download->bodyEnded && download->writesInFlight == 0) {
        settle(download);
    }
}

void AdFile::onDownloadComplete(const std::shared_ptr<Download>& download) {
    if (!download->bodyEnded) {
        endTransfer(*download);
    }
    if (!download->settled && download->writesInFlight == 0) {
        settle(download);
    }
}

void AdFile::settle(const std::shared_ptr<Download>& download) {
    download->settled = true;
    bool complete = !download->failed && download->tempFile && download->contentLength >= 0 &&
                    download->bytesReceived == static_cast<uint64_t>(download->contentLength);
    if (download->tempFile) {
        // Every write has finished: the sticky error tells whether all of them wrote.
        if (download->tempFile->writeError()) {
            complete = false;
        }
        download->tempFile->close();
    }
    const std::string finalPath =
        complete
            ? (std::filesystem::path(settings_->directory) / adCacheFileName(url_, download->tag))
                  .string()
            : std::string();
    auto settled = std::make_shared<Settled>();
    settled->finalPath = finalPath;
    vemo::async_file_task(
        download->strand,
        [tempPath = download->tempPath, settled] {
            std::error_code ec;
            if (!settled->finalPath.empty()) {
                std::filesystem::rename(tempPath, settled->finalPath, ec);
                if (!ec) {
                    // Once per download, so that no caller reads the file to judge it.
                    settled->formats = audioFormatsOf(settled->finalPath);
                    return;
                }
                settled->renameError = ec.message();
            }
            if (!tempPath.empty()) {
                std::filesystem::remove(tempPath, ec);
            }
        },
        [self = shared_from_this(), download, settled] {
            self->finishDownload(download, *settled);
        });
}

void AdFile::finishDownload(const std::shared_ptr<Download>& download, const Settled& settled) {
    if (!settled.renameError.empty()) {
        LOG(LogLevel::Error, "Failed to rename {} to {}. {}", download->tempPath, settled.finalPath,
            settled.renameError);
    }
    const bool ready = !settled.finalPath.empty() && settled.renameError.empty();
    cached_file_ptr file;
    // Let go of after the mutex: the copy a new body supersedes is removed once no answer
    // on its way holds it.
    cached_file_ptr superseded;
    std::deque<Waiter> waiters;
    {
        // The state and the queue change together: a caller arriving after this either
        // finds the file or starts a download of its own.
        std::lock_guard lock(mutex_);
        if (ready) {
            if (!file_ || file_->path != settled.finalPath) {
                superseded = std::exchange(
                    file_, std::make_shared<const CachedFile>(settled.finalPath, settled.formats));
            }
            // Else the same name holds the same body (a tag that came back): the file
            // already known stays the one that removes it in the end.
            file = file_;
            entityTag_ = download->tag;
            lastCheck_ = std::chrono::steady_clock::now();
            state_ = AdFileState::Ready;
        } else {
            state_ = AdFileState::Empty;
        }
        waiters.swap(waiters_);
    }
    notifyWaiters(std::move(waiters), file);
}
