#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

// Files read and written without blocking the worker threads: every read, write and other
// disk call runs on a small pool of threads of its own (pread/pwrite on plain descriptors, so
// it works where io_uring is not allowed), and its completion is posted to the caller's strand.
// While an operation is in flight the caller's io_context counts it as work, so run() does not
// return under it.
//
// Completion handlers receive (error code, bytes of this operation). The end of a file is
// boost::asio::error::eof.
namespace vemo {

enum class FileOpenMode : int32_t {
    Read = 0,   // an existing file
    Write = 1,  // created new, or truncated
};

using file_handler = std::function<void(const boost::system::error_code&, size_t)>;

// The strand a completion runs on. Any strand converts to it and keeps its order (the copy
// shares the strand's state). The pool holds it by this type, not as an any_io_executor: a
// strand is too large for that wrapper's inline storage, and the wrapper's shared heap copy
// would then be released on the pool's threads and on the caller's by a count whose ordering
// fence ThreadSanitizer cannot see. The inner executor is expected to be an io_context's
// (small enough to stay inline).
using file_strand = boost::asio::strand<boost::asio::any_io_executor>;

// One open descriptor, shared by its users and by every operation in flight on it.
//
// - Positioned writes complete whole: a short write or an interrupted call goes on with the
//   rest; only an error ends it early (with the bytes written so far).
// - The first write error sticks: every later write fails with it at once, without touching
//   the file, so its owner cannot go on writing around a hole. writeError() tells the owner at
//   the end whether the file as a whole was written.
// - close() waits for the operations in flight: the descriptor is closed when the last of them
//   has finished (never under one, where its number could already name another file).
//   Operations issued after close() fail with bad_descriptor.
class async_file_handle {
  public:
    explicit async_file_handle(int fd) : fd_(fd) {}
    ~async_file_handle();

    async_file_handle(const async_file_handle&) = delete;
    async_file_handle& operator=(const async_file_handle&) = delete;

    void close();
    bool isOpen() const;
    // The descriptor, for a call its owner makes on it directly (sendfile); valid until
    // close(). -1 once closed.
    int nativeHandle() const { return descriptor(); }
    boost::system::error_code writeError() const;

    // The parts of the operations below. begin() registers an operation when it is issued
    // (false: the file is closed); every begin() that returned true is followed by one end()
    // once the blocking call, run on the file pool, has returned.
    bool begin();
    void end();
    // Whole-range positioned write; a sticky error fails it before it writes.
    size_t writeAt(uint64_t offset, const uint8_t* data, size_t size,
                   boost::system::error_code& ec);
    // One positioned read; 0 bytes without an error is the end of the file (eof).
    size_t readAt(uint64_t offset, uint8_t* data, size_t size, boost::system::error_code& ec);
    // One positioned read of what the page cache already holds, made on the caller's thread
    // (it never waits for the disk, so a worker may make it): would_block when the first bytes
    // are not cached or the file system cannot tell, eof at the end of the file,
    // bad_descriptor once the file is closed. Registers itself like any operation.
    size_t readCachedAt(uint64_t offset, uint8_t* data, size_t size, boost::system::error_code& ec);

  private:
    int descriptor() const;

    mutable std::mutex mutex_;
    int fd_;
    uint32_t inFlight_ = 0;
    bool closeRequested_ = false;
    boost::system::error_code writeError_;
};

// Opens path for reading (an existing file) or writing (created or truncated, mode 0644).
// Logs "Failed to open {}" at error level and returns null on failure. The open itself is one
// short system call on the caller's thread.
std::shared_ptr<async_file_handle> open_async_file(const std::string& path, FileOpenMode mode);

// A file with the position of its next read or write. Positions only grow; there is no seek.
// One strand uses a file object at a time, so the position is not locked.
struct async_stream_file {
    std::shared_ptr<async_file_handle> handle;
    uint64_t position = 0;
    std::string content;  // what async_read_all read
};

// Bytes to write, kept alive by the pointer until the write has completed (an aliasing
// shared_ptr lets any owner hand out a range of its memory).
struct write_buffer {
    std::shared_ptr<const uint8_t> data;
    size_t size = 0;
};

// Reads from the position to the end of the file into file->content, 4096 bytes at a time.
// The handler runs once on the strand: with eof (0 bytes) when the whole file was read,
// which is success; with any other error after logging
// "Overlapped read of async file failed. {}. Code {}".
void async_read_all(std::shared_ptr<async_stream_file> file, const file_strand& strand,
                    file_handler handler);

// Reads one chunk at the position into buffer (enlarged to 32768 bytes when shorter; a longer
// buffer keeps its size), then cuts buffer to the bytes read. On the strand: onData(error,
// n) when n > 0, then onComplete(error, n) when there was an error (the end of the file
// included). The caller starts the next read from onData; buffer must stay alive and
// untouched until a handler runs.
void async_read(std::shared_ptr<async_stream_file> file, const file_strand& strand,
                std::string& buffer, file_handler onData, file_handler onComplete);

// Writes buffer at the position and advances the position at once, so the next write may be
// issued before this one completes (each goes to its own offset). On the strand: a failure
// is logged as "Overlapped write to disk failed. {}" and "Error writing file: {}"; then the
// handler, when there is one.
void async_write(const file_strand& strand, std::shared_ptr<async_stream_file> file,
                 write_buffer buffer, file_handler handler);

// The positioned write underneath async_write, for owners that keep their own offsets and log
// their own failures.
void async_write_at(const file_strand& strand, std::shared_ptr<async_file_handle> handle,
                    uint64_t offset, write_buffer buffer, file_handler handler);

// Runs other blocking disk work (creating directories, deleting files, opening) on the file
// pool, then done on the strand.
void async_file_task(const file_strand& strand, std::function<void()> work,
                     std::function<void()> done);

// Waits until the pool has no operation queued or running and holds nothing of any caller (its
// strand, the work counted on its io_context, what its work and completion captured). For the
// end of the process: called once the worker threads have ended and before their io_contexts
// are destroyed, since an operation that finished later would post its completion into a
// context that is gone. Completions posted already stay in their contexts' queues.
void wait_file_pool_idle();

}  // namespace vemo
