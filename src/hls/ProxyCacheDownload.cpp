/*
 * Runs one upstream download for a cache record, on the strand of the request that started it.
 * start creates the HTTP client. onUpstreamHeaders checks the response head and opens a temporary
 * file. writeBodyChunk counts bytes and queues an asynchronous write for each piece. Both
 * onUpstreamComplete and onChunkWritten call settle, which goes on only when the transfer is over
 * and no write is pending. After checking the length and the record, settle optionally rewrites
 * the text, then install renames the file on the file pool and onInstalled marks the record ready.
 * fail is the single failure exit, and finished_ ensures that only one outcome happens.
 */
#include "hls/ProxyCacheDownload.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "foundation/Clock.h"
#include "foundation/HeaderFields.h"
#include "foundation/SharedConstBuffer.h"
#include "frontend/HTTPUtil.h"
#include "frontend/OpenFileCache.h"
#include "hls/ProxyCacheFiles.h"
#include "logger/Logger.h"

namespace {

// Deletes files on the file pool (errors ignored), then runs done on the strand.
void removeFiles(const vemo::file_strand& strand, std::vector<std::string> paths,
                 std::function<void()> done) {
    // The paths are removed on the file pool, and done runs afterwards on the strand.
    vemo::async_file_task(
        strand,
        [paths = std::move(paths)] {
            bool removed = false;
            for (const auto& path : paths) {
                std::error_code ec;
                // Errors are ignored, and only files that were actually removed count towards the
                // notification.
                removed = std::filesystem::remove(path, ec) || removed;
            }
            if (removed) {
                OpenFileCache::noteFilesRemoved();
            }
        },
        std::move(done));
}

}  // namespace

ProxyCacheDownload::ProxyCacheDownload(ProxyCacheDownloadSetup setup)
    : cache_(std::move(setup.cache)),
      key_(std::move(setup.key)),
      record_(std::move(setup.record)),
      strand_(*setup.strand),
      request_(std::move(setup.request)) {}

void ProxyCacheDownload::start() {
    // Copies the record's current object. When an existing object is being fetched again, its path
    // is the file the new download replaces. The temporary name uses the old content type, because
    // the new type is not known yet.
    const CachedObject previous = record_->object();
    previousPath_ = previous.path;
    tempPath_ = cacheTempPath(cache_->settings().directory, key_, previous.contentType);
    // The download keeps only a weak reference to the client, so it can check whether the client
    // is still there.
    auto client = std::make_shared<HTTPClient>(strand_.get_inner_executor().context(), &strand_,
                                               request_.clientContext, shared_from_this());
    client_ = client;
    // The callbacks capture a weak pointer, so a callback that arrives after the download is gone
    // does nothing.
    std::weak_ptr<ProxyCacheDownload> weak = weak_from_this();
    client->start({.url = request_.url,
                   .extraHeaders = request_.requestHeaders,
                   .onHeaders =
                       [weak] {
                           if (auto self = weak.lock()) {
                               self->onUpstreamHeaders();
                           }
                       },
                   .onClose =
                       [weak] {
                           if (auto self = weak.lock()) {
                               self->onUpstreamComplete();
                           }
                       },
                   .onData =
                       [weak](const uint8_t* data, std::size_t length) {
                           if (auto self = weak.lock()) {
                               self->writeBodyChunk(data, length);
                           }
                       }});
}

void ProxyCacheDownload::onUpstreamHeaders() {
    auto client = client_.lock();
    if (finished_ || !client) {
        return;
    }
    // The record was retired or replaced while the request was in flight, so this download no
    // longer owns the key's file names.
    if (!cache_->holds(key_, record_)) {
        LOG(LogLevel::Error, "CacheRecord missing, aborting download.");
        fail();
        return;
    }
    const HeaderMap& headers = client->responseHeaders();
    auto type = headers.find("content-type");
    if (type == headers.end()) {
        fail();
        return;
    }
    // Parameters are stripped so that the bare type can later pick the file extension.
    object_.contentType = stripContentTypeParameters(type->second);
    auto length = headers.find("content-length");
    if (length == headers.end()) {
        LOG(LogLevel::Debug, "Upstream response missing Content-Length header. Unable to cache.");
        fail();
        return;
    }
    const ContentLength announced = parseContentLengthValue(length->second);
    if (announced.kind == ContentLengthKind::Invalid) {
        LOG(LogLevel::Error,
            "Upstream response had invalid Content-Length header. Unable to cache.");
        fail();
        return;
    }
    // An oversized object is refused here, before anything is written to disk.
    if (announced.exceeds(cache_->settings().maxObjectBytes)) {
        LOG(LogLevel::Error,
            "Upstream response of {} bytes is larger than the proxy cache keeps ({} bytes).",
            escapeLogValue(length->second), cache_->settings().maxObjectBytes);
        fail();
        return;
    }
    object_.contentLength = announced.length;
    // The expiry is computed from the response head, relative to the moment the head arrived.
    object_.expiry = cacheExpiry(headers, steadyNowNanos());
    auto file = std::make_shared<vemo::async_stream_file>();
    file->handle = vemo::open_async_file(tempPath_, vemo::FileOpenMode::Write);
    if (!file->handle) {
        fail();
        return;
    }
    // file_ is set only once the file is open. Until then writeBodyChunk ignores data, and
    // onUpstreamComplete takes a null file_ to mean nothing was accepted.
    file_ = std::move(file);
    if (request_.callbacks.onHeaders) {
        request_.callbacks.onHeaders(headers);
    }
}

void ProxyCacheDownload::writeBodyChunk(const uint8_t* data, std::size_t length) {
    if (finished_ || !file_) {
        return;
    }
    received_ += length;
    // received_ already includes this chunk. For example, with 100 bytes announced, 60 received
    // and a 50-byte chunk, the total of 110 fails before the chunk is written.
    if (received_ > object_.contentLength) {
        // More than announced: the object is not what the head described; stop here rather
        // than let an endless body fill the disk.
        LOG(LogLevel::Error,
            "HTTP download was truncated and could not be cached. (Recv: {}, Expected: {})",
            received_, object_.contentLength);
        fail();
        return;
    }
    // The same shared piece goes both to the file write and to onData.
    const SharedConstBuffer piece(std::string_view(reinterpret_cast<const char*>(data), length));
    // The counter rises before the write is queued, so settle cannot close the file while this
    // write is outstanding.
    ++pendingWrites_;
    vemo::async_write(strand_, file_, piece.fileBuffer(),
                      [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                          self->onChunkWritten();
                      });
    if (request_.callbacks.onData) {
        request_.callbacks.onData(piece);
    }
}

void ProxyCacheDownload::onChunkWritten() {
    // This can run after fail, and settle then returns because finished_ is set.
    --pendingWrites_;
    settle();
}

void ProxyCacheDownload::onUpstreamComplete() {
    if (finished_) {
        return;
    }
    // The client is stopped and its callbacks cleared before anything else, so no more data
    // arrives.
    endTransfer();
    if (!file_) {
        // A status other than 200, or no connection: nothing was written.
        fail();
        return;
    }
    // Whichever comes last, this call or the final onChunkWritten, gets settle past its guard.
    transferOver_ = true;
    settle();
}

void ProxyCacheDownload::settle() {
    // For example, if the transfer ends with two writes pending, this call returns. The second
    // onChunkWritten then brings the count to zero and finishes the job.
    if (finished_ || !transferOver_ || pendingWrites_ > 0) {
        return;
    }
    file_->handle->close();
    if (file_->handle->writeError()) {
        // Logged by the file layer when it happened.
        fail();
        return;
    }
    // A body shorter than announced ends up here, since a longer one already failed in
    // writeBodyChunk.
    if (received_ != object_.contentLength) {
        LOG(LogLevel::Error,
            "HTTP download was truncated and could not be cached. (Recv: {}, Expected: {})",
            received_, object_.contentLength);
        fail();
        return;
    }
    // The record may have been replaced while the last writes were completing.
    if (!cache_->holds(key_, record_)) {
        fail();
        return;
    }
    // The final name comes from the new content type, so it can differ from previousPath_.
    finalPath_ = cacheFilePath(cache_->settings().directory, key_, object_.contentType);
    if (request_.callbacks.onTransform) {
        openAndTransform();
    } else {
        install();
    }
}

void ProxyCacheDownload::openAndTransform() {
    auto source = std::make_shared<vemo::async_stream_file>();
    source->handle = vemo::open_async_file(tempPath_, vemo::FileOpenMode::Read);
    if (!source->handle) {
        LOG(LogLevel::Error, "Cache failed to open and transform {}", tempPath_);
        fail();
        return;
    }
    vemo::async_read_all(
        source, strand_,
        [self = shared_from_this(), source](const boost::system::error_code& ec, std::size_t) {
            source->handle->close();
            // Reading the whole file ends with eof, and any other code, including success, counts
            // as a failure.
            if (ec != boost::asio::error::eof) {
                self->fail();
                return;
            }
            self->writeTransformed(std::move(source->content));
        });
}

void ProxyCacheDownload::writeTransformed(std::string text) {
    // The callback edits the text in place, and the result is what gets cached.
    request_.callbacks.onTransform(text);
    // Back into the temporary file, which then replaces the final one whole: a reader of the
    // final name never sees a playlist half written.
    auto target = std::make_shared<vemo::async_stream_file>();
    target->handle = vemo::open_async_file(tempPath_, vemo::FileOpenMode::Write);
    if (!target->handle) {
        fail();
        return;
    }
    vemo::async_write(
        strand_, target, SharedConstBuffer(text).fileBuffer(),
        [self = shared_from_this(), target](const boost::system::error_code& ec, std::size_t) {
            target->handle->close();
            if (ec) {
                self->fail();
                return;
            }
            self->install();
        });
}

void ProxyCacheDownload::install() {
    // The error text is shared between the file-pool task and its completion. An empty string
    // means the rename succeeded.
    auto error = std::make_shared<std::string>();
    vemo::async_file_task(
        strand_,
        [temp = tempPath_, final = finalPath_, previous = previousPath_, error] {
            std::error_code ec;
            // The rename puts the complete file under the final name in one step, replacing any
            // file already there.
            std::filesystem::rename(temp, final, ec);
            if (ec) {
                *error = ec.message();
                return;
            }
            // A new content type gave the object another extension.
            if (!previous.empty() && previous != final) {
                // Error ignored; the old file under its former extension is no longer served.
                std::filesystem::remove(previous, ec);
            }
            if (!previous.empty()) {
                // The object this one replaced (renamed over, or under its old name) is gone.
                OpenFileCache::noteFilesRemoved();
            }
        },
        [self = shared_from_this(), error] { self->onInstalled(*error); });
}

void ProxyCacheDownload::onInstalled(const std::string& renameError) {
    if (!renameError.empty()) {
        LOG(LogLevel::Error, "Failed to rename {} to {}: {}", tempPath_, finalPath_, renameError);
        fail();
        return;
    }
    // finished_ is set first, so any later callback sees the download as over.
    finished_ = true;
    object_.path = finalPath_;
    const std::string relativePath = stripCacheDirectory(finalPath_, cache_->settings().directory);
    record_->markReady(object_, relativePath);
    if (request_.callbacks.onServe) {
        // When onData was set, the body has already gone to the requester, so the path passed is
        // empty.
        request_.callbacks.onServe(request_.callbacks.onData ? std::string() : relativePath);
    }
}

void ProxyCacheDownload::fail() {
    if (finished_) {
        return;
    }
    finished_ = true;
    // The transfer is stopped here as well, because fail can be reached before onUpstreamComplete.
    endTransfer();
    // The record is retired first, so a fetch that finds it from now on sees Retired and looks
    // again.
    record_->retire();
    if (file_) {
        file_->handle->close();
    }
    // The key's file names belong to the download of the record the map holds for it. While
    // this record is still there, its files go (the stale object too: nothing serves it any
    // more), and the key is freed only after that, so a new download of the same URL never
    // sees its files deleted under it.
    std::vector<std::string> doomed;
    // Files are deleted only while the map still holds this record for the key.
    if (cache_->holds(key_, record_)) {
        if (file_) {
            doomed.push_back(tempPath_);
        }
        if (!previousPath_.empty()) {
            doomed.push_back(previousPath_);
        }
    }
    // The key is freed only after the files are gone, in the completion of the removal task.
    removeFiles(strand_, std::move(doomed), [cache = cache_, key = key_, record = record_] {
        cache->eraseRecord(key, record);
    });
    if (request_.callbacks.onNotFound) {
        // Unlike removal and erasure, onNotFound runs at once, within this call on the strand.
        request_.callbacks.onNotFound();
    }
}

void ProxyCacheDownload::endTransfer() {
    if (auto client = client_.lock()) {
        // Stopping the client and then clearing its callbacks ensures that no further headers,
        // data or close reach this download.
        client->stop({});
        client->clearCallbacks();
    }
}
