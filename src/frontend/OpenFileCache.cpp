#include "frontend/OpenFileCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "foundation/Md5.h"
#include "foundation/PathUtil.h"

namespace {

// Every cache that noteFilesRemoved() reaches. Never destroyed: io_contexts that outlive the
// static objects (the server process is one) still shut their caches down at exit.
std::mutex& cachesMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::vector<OpenFileCache*>& caches() {
    static auto* list = new std::vector<OpenFileCache*>;
    return *list;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& info) {
    return {static_cast<uint64_t>(info.st_dev),         static_cast<uint64_t>(info.st_ino),
            static_cast<int64_t>(info.st_size),         static_cast<int64_t>(info.st_mtim.tv_sec),
            static_cast<int64_t>(info.st_mtim.tv_nsec), static_cast<int64_t>(info.st_ctim.tv_sec),
            static_cast<int64_t>(info.st_ctim.tv_nsec)};
}

std::string entityTagOf(const FileIdentity& identity, const std::string& path) {
    return '"' +
           md5Hex(fmt::format("{}:{}:{}:{}.{:09}:{}.{:09}:{}", identity.device, identity.inode,
                              identity.size, identity.modifiedSeconds, identity.modifiedNanoseconds,
                              identity.changedSeconds, identity.changedNanoseconds, path)) +
           '"';
}

void OpenFileTable::insert(const std::string& key, std::shared_ptr<const OpenFile> file,
                           Clock::time_point now) {
    entries_.erase(key);
    if (limits_.maxFiles == 0) {
        return;
    }
    while (entries_.size() >= limits_.maxFiles) {
        auto oldest = std::min_element(
            entries_.begin(), entries_.end(),
            [](const auto& a, const auto& b) { return a.second.opened < b.second.opened; });
        entries_.erase(oldest);
    }
    entries_.emplace(key, Entry{std::move(file), now});
}

std::optional<OpenFileTable::Clock::time_point> OpenFileTable::forgetExpired(
    Clock::time_point now) {
    std::optional<Clock::time_point> next;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.opened >= limits_.maxAge) {
            it = entries_.erase(it);
            continue;
        }
        const Clock::time_point due = it->second.opened + limits_.maxAge;
        if (!next || due < *next) {
            next = due;
        }
        ++it;
    }
    return next;
}

void OpenFileTable::forgetUnlinked() {
    std::erase_if(entries_, [](const auto& entry) {
        struct stat info {};
        const int fd = entry.second.file->file->nativeHandle();
        return fd < 0 || ::fstat(fd, &info) != 0 || info.st_nlink == 0;
    });
}

OpenFileCache::OpenFileCache(boost::asio::io_context& context)
    : boost::asio::io_context::service(context), table_({kMaxFiles, kMaxAge}), timer_(context) {
    std::lock_guard lock(cachesMutex());
    caches().push_back(this);
    registered_ = true;
}

OpenFileCache::~OpenFileCache() {
    // The io_context shuts its services down before destroying them; this is for safety only.
    std::lock_guard lock(cachesMutex());
    if (registered_) {
        std::erase(caches(), this);
    }
}

OpenFileCache& OpenFileCache::of(boost::asio::io_context& context) {
    return boost::asio::use_service<OpenFileCache>(context);
}

void OpenFileCache::shutdown() {
    {
        std::lock_guard lock(cachesMutex());
        if (registered_) {
            std::erase(caches(), this);
            registered_ = false;
        }
    }
    timer_.cancel();
    table_.forgetExpired(OpenFileTable::Clock::time_point::max());
}

StaticFileLookup OpenFileCache::open(const std::filesystem::path& root,
                                     const std::string& relative) {
    StaticFileLookup found;
    key_.assign(root.native());
    key_.push_back('\0');
    key_.append(relative);
    const auto now = OpenFileTable::Clock::now();
    found.open = table_.find(key_, now, [](const OpenFile& file) -> std::optional<FileIdentity> {
        // The name itself, not what a link put in its place leads to: a link never has the
        // inode of the file it names, so a file swapped for a link to it is opened afresh,
        // beneath the root, whatever its times say.
        struct stat info {};
        if (!file.file->isOpen() || ::lstat(file.path.c_str(), &info) != 0) {
            return std::nullopt;
        }
        return FileIdentity::of(info);
    });
    if (found.open) {
        return found;
    }

    const std::filesystem::path path = joinUnderRoot(root, relative);
    if (path.empty()) {
        return found;
    }
    found.path = path.native();
    // Without waiting on a FIFO, and never becoming a controlling terminal; whatever is not a
    // regular file is closed again at once.
    const int fd = openBeneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        struct stat info {};
        if (error != ENOENT && error != ENOTDIR && error != EXDEV && error != ELOOP &&
            ::stat(found.path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            // A file that is there but does not open (no permission, no descriptors left).
            found.unopenable = true;
        }
        return found;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return found;
    }
    // A regular file: sendfile and the reads behave as on any file.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const FileIdentity identity = FileIdentity::of(info);
    auto open = std::make_shared<OpenFile>(
        OpenFile{found.path, std::make_shared<vemo::async_file_handle>(fd), identity,
                 entityTagOf(identity, found.path), path.extension().string()});
    table_.insert(key_, open, now);
    found.open = std::move(open);
    if (!timerArmed_) {
        armTimer(now + kMaxAge);
    }
    return found;
}

void OpenFileCache::noteFilesRemoved() {
    std::lock_guard lock(cachesMutex());
    for (OpenFileCache* cache : caches()) {
        boost::asio::post(cache->get_io_context(), [cache]() { cache->sweepUnlinked(); });
    }
}

void OpenFileCache::sweepUnlinked() {
    table_.forgetUnlinked();
}

void OpenFileCache::armTimer(OpenFileTable::Clock::time_point when) {
    timerArmed_ = true;
    timer_.expires_at(when);
    timer_.async_wait([this](const boost::system::error_code& ec) { onTimer(ec); });
}

void OpenFileCache::onTimer(const boost::system::error_code& ec) {
    timerArmed_ = false;
    if (ec) {
        return;
    }
    if (auto next = table_.forgetExpired(OpenFileTable::Clock::now())) {
        armTimer(*next);
    }
}
