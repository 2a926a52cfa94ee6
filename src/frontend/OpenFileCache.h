#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "foundation/AsyncFile.h"

// What tells one file apart from another and from itself after a change: another inode (a file
// replaced by a new one) or a changed size, modification or change time (a file written in
// place) is no longer the same. The times move in clock ticks on some kernels, so a file
// rewritten within one tick at its old size may keep all of them.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedSeconds = 0;
    int64_t changedNanoseconds = 0;

    static FileIdentity of(const struct stat& info);
    bool operator==(const FileIdentity&) const = default;
};

// A regular file opened for static replies, shared by every reply that sends it; the
// descriptor closes when the last of them and the cache have let go.
struct OpenFile {
    std::string path;  // the full path (the root joined with the request's path)
    std::shared_ptr<vemo::async_file_handle> file;
    FileIdentity identity;  // as fstat gave it when it was opened
    std::string entityTag;  // entityTagOf(identity, path), made once per opening
    std::string extension;  // of the last name, with its dot, as std::filesystem gives it
};

// The entity tag of a file's replies, as the ETag field carries it (a quoted string, which is
// also how a client names it back): the upper-case hex MD5 of the file's whole identity
// (device, inode, size, modification and change time to the nanosecond) and its full path, so
// that it changes whenever the file's bytes can have changed: written in place, replaced, or
// another size.
std::string entityTagOf(const FileIdentity& identity, const std::string& path);

// Open files by key, bounded in number and in age. No locking: its owner keeps it to one
// thread.
class OpenFileTable {
  public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::size_t maxFiles = 0;
        Clock::duration maxAge{};
    };

    explicit OpenFileTable(Limits limits) : limits_(limits) {}

    // The file under key when it was opened less than maxAge before now and `current` (what an
    // lstat of its path gives now; nullopt when the path names nothing) is still the identity
    // it was opened with. Otherwise the entry, if any, is forgotten and null returned.
    // `current` is only asked for when there is a young entry.
    template <typename CurrentIdentity>
    std::shared_ptr<const OpenFile> find(const std::string& key, Clock::time_point now,
                                         CurrentIdentity current) {
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            return nullptr;
        }
        if (now - it->second.opened < limits_.maxAge) {
            const std::optional<FileIdentity> identity = current(*it->second.file);
            if (identity && *identity == it->second.file->identity) {
                return it->second.file;
            }
        }
        entries_.erase(it);
        return nullptr;
    }

    // Keeps the file under key (replacing what was there); the one opened first goes when
    // there are more than maxFiles.
    void insert(const std::string& key, std::shared_ptr<const OpenFile> file,
                Clock::time_point now);
    // Forgets the files opened maxAge or longer before now; returns when the next one is due,
    // nullopt when none is left.
    std::optional<Clock::time_point> forgetExpired(Clock::time_point now);
    // Forgets the files that no longer have a name on disk (deleted, or replaced by a rename).
    void forgetUnlinked();
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::shared_ptr<const OpenFile> file;
        Clock::time_point opened;
    };
    const Limits limits_;
    std::unordered_map<std::string, Entry> entries_;
};

// What a static reply finds under its root.
struct StaticFileLookup {
    // The open file; null when there is none to send.
    std::shared_ptr<const OpenFile> open;
    // A regular file inside the root that could not be opened (no permission, no descriptors
    // left): not a missing file, the server failed to serve it.
    bool unopenable = false;
    std::string path;  // the full path when no open file was found (for the log); empty when
                       // the request's path leaves the root
};

// The files that one worker's static replies have opened lately, so that a file asked for
// again (an HLS segment, which every player fetches) is one stat and one sendfile away instead
// of an open, a stat and a close. One cache per worker io_context; it is made on first use.
//
// Threads: the table and the timer belong to the io_context's one worker thread (a worker
// io_context is run by one thread), and every call but noteFilesRemoved() is made there.
// noteFilesRemoved() may be called from any thread: it posts a sweep onto every cache's
// io_context. The list of caches is guarded by a mutex of its own, held only to add, remove or
// post, never across a disk call.
//
// Nothing stale is served: before a file is reused, an lstat of its path must give the identity
// it was opened with; anything else (a missing path, another file, a link put in its place,
// even a link to this very file) opens the path afresh, beneath the root. What the check relies
// on is the inode, not the times: while the cache holds the descriptor no other file can take
// its inode number, and a file rewritten in place within one clock tick, which keeps its size
// and times, is still read through the descriptor as it is now, with the length and tag a fresh
// opening would give. No entry is trusted for longer than kMaxAge. A reused descriptor is the
// very file that was found beneath the root before, whatever the path's directories have
// become since.
class OpenFileCache : public boost::asio::io_context::service {
  public:
    static inline boost::asio::io_context::id id;
    static constexpr std::size_t kMaxFiles = 128;
    static constexpr std::chrono::seconds kMaxAge{10};

    explicit OpenFileCache(boost::asio::io_context& context);
    ~OpenFileCache() override;

    static OpenFileCache& of(boost::asio::io_context& context);

    // The regular file at root + relative (joined as joinUnderRoot takes them), opened beneath
    // root: a path that leaves the root, or a link that leads out of it, finds nothing. Opens
    // without waiting on a FIFO; anything but a regular file is closed again at once.
    StaticFileLookup open(const std::filesystem::path& root, const std::string& relative);

    // Files were deleted or replaced on disk (the HLS segmenter's old segments, the proxy
    // cache's objects): every cache closes the files it holds that no longer have a name.
    static void noteFilesRemoved();

    std::size_t size() const { return table_.size(); }

  private:
    void shutdown() override;
    void sweepUnlinked();
    void armTimer(OpenFileTable::Clock::time_point when);
    void onTimer(const boost::system::error_code& ec);

    OpenFileTable table_;
    boost::asio::steady_timer timer_;
    bool timerArmed_ = false;
    bool registered_ = false;  // in the list of caches noteFilesRemoved() reaches
    std::string key_;          // reused for each lookup's key
};
