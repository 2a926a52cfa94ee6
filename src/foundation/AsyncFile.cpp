#include "foundation/AsyncFile.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "logger/Logger.h"

namespace vemo {

namespace {

constexpr size_t kReadAllChunk = 4096;
constexpr size_t kStreamReadChunk = 32768;
// Disk calls are short; a few threads keep one slow call from holding up every other file.
constexpr unsigned kPoolThreads = 2;

// Operations handed to the pool that still hold something of their caller.
struct PoolOperations {
    std::mutex mutex;
    std::condition_variable idle;
    size_t count = 0;  // guarded by mutex
};

// Made before the pool (onPool asks for it first), so it outlives the pool's threads.
PoolOperations& poolOperations() {
    static PoolOperations operations;
    return operations;
}

boost::asio::thread_pool& filePool() {
    static boost::asio::thread_pool pool(kPoolThreads);
    return pool;
}

boost::system::error_code lastError() {
    return {errno, boost::system::system_category()};
}

// Runs work() on the file pool and done(its result) on the strand, which counts the operation
// as outstanding work until then. The pool's thread only ever holds the strand by its own
// type (shared strand state, inline io_context executor), never a type-erased copy.
//
// Everything the operation holds of its caller (the strand and the work counted on its context,
// the captures of work and done) is let go on the pool's thread before the operation stops
// counting, so that once wait_file_pool_idle() returns nothing on the pool refers to a context.
template <typename Work, typename Done>
void onPool(const file_strand& strand, Work work, Done done) {
    struct Operation {
        file_strand tracked;
        Work work;
        Done done;
    };
    PoolOperations& operations = poolOperations();
    {
        std::lock_guard lock(operations.mutex);
        ++operations.count;
    }
    std::optional<Operation> operation(
        Operation{boost::asio::prefer(strand, boost::asio::execution::outstanding_work.tracked),
                  std::move(work), std::move(done)});
    boost::asio::post(filePool(), [&operations, operation = std::move(operation)]() mutable {
        auto result = operation->work();
        boost::asio::post(operation->tracked,
                          [done = std::move(operation->done),
                           result = std::move(result)]() mutable { done(std::move(result)); });
        operation.reset();
        {
            std::lock_guard lock(operations.mutex);
            --operations.count;
        }
        operations.idle.notify_all();
    });
}

struct Transfer {
    boost::system::error_code ec;
    size_t bytes = 0;
};

// One positioned read of up to size bytes into data, on the pool.
template <typename Done>
void readOnPool(const file_strand& strand, std::shared_ptr<async_file_handle> handle,
                uint64_t offset, uint8_t* data, size_t size, Done done) {
    // Registered before the call returns, so a close() that follows waits for it.
    const bool registered = handle && handle->begin();
    onPool(
        strand,
        [handle = std::move(handle), registered, offset, data, size] {
            Transfer t;
            if (!registered) {
                t.ec = boost::asio::error::bad_descriptor;
                return t;
            }
            t.bytes = handle->readAt(offset, data, size, t.ec);
            handle->end();
            return t;
        },
        std::move(done));
}

// Reads the next 4096 bytes, appends them to the content and goes on until the end or an
// error. The scratch string lives in the operation.
void readAllStep(std::shared_ptr<async_stream_file> file, const file_strand& strand,
                 std::shared_ptr<std::string> scratch, file_handler handler) {
    scratch->resize(kReadAllChunk);
    auto* data = reinterpret_cast<uint8_t*>(scratch->data());
    readOnPool(strand, file->handle, file->position, data, scratch->size(),
               [file, strand, scratch, handler = std::move(handler)](Transfer t) mutable {
                   file->position += t.bytes;
                   file->content.append(scratch->data(), t.bytes);
                   if (!t.ec) {
                       readAllStep(std::move(file), strand, std::move(scratch), std::move(handler));
                       return;
                   }
                   if (t.ec != boost::asio::error::eof) {
                       LOG(LogLevel::Error, "Overlapped read of async file failed. {}. Code {}",
                           t.ec.message(), t.ec.value());
                   }
                   handler(t.ec, t.bytes);
               });
}

}  // namespace

async_file_handle::~async_file_handle() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void async_file_handle::close() {
    std::lock_guard lock(mutex_);
    closeRequested_ = true;
    if (inFlight_ == 0 && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool async_file_handle::isOpen() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0 && !closeRequested_;
}

boost::system::error_code async_file_handle::writeError() const {
    std::lock_guard lock(mutex_);
    return writeError_;
}

bool async_file_handle::begin() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || closeRequested_) {
        return false;
    }
    ++inFlight_;
    return true;
}

void async_file_handle::end() {
    std::lock_guard lock(mutex_);
    if (--inFlight_ == 0 && closeRequested_ && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int async_file_handle::descriptor() const {
    std::lock_guard lock(mutex_);
    return fd_;
}

size_t async_file_handle::writeAt(uint64_t offset, const uint8_t* data, size_t size,
                                  boost::system::error_code& ec) {
    {
        std::lock_guard lock(mutex_);
        if (writeError_) {
            ec = writeError_;
            return 0;
        }
    }
    const int fd = descriptor();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // pwrite never writes 0 bytes of a non-empty range unless the device is full.
            ec = n < 0 ? lastError()
                       : boost::system::error_code(ENOSPC, boost::system::system_category());
            break;
        }
    }
    if (ec) {
        std::lock_guard lock(mutex_);
        if (!writeError_) {
            writeError_ = ec;
        }
    }
    return done;
}

size_t async_file_handle::readAt(uint64_t offset, uint8_t* data, size_t size,
                                 boost::system::error_code& ec) {
    const int fd = descriptor();
    while (true) {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n > 0) {
            return static_cast<size_t>(n);
        }
        if (n == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        if (errno != EINTR) {
            ec = lastError();
            return 0;
        }
    }
}

size_t async_file_handle::readCachedAt(uint64_t offset, uint8_t* data, size_t size,
                                       boost::system::error_code& ec) {
    if (!begin()) {
        ec = boost::asio::error::bad_descriptor;
        return 0;
    }
    const int fd = descriptor();
    iovec piece{data, size};
    ssize_t n = 0;
    do {
        n = ::preadv2(fd, &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    } while (n < 0 && errno == EINTR);
    const int error = n < 0 ? errno : 0;
    end();
    if (n > 0) {
        return static_cast<size_t>(n);
    }
    if (n == 0) {
        ec = boost::asio::error::eof;
    } else if (error == EAGAIN || error == EWOULDBLOCK || error == EOPNOTSUPP || error == EINVAL) {
        // Not cached, or a file system (or kernel) that cannot read without waiting: the
        // caller reads on the pool instead.
        ec = boost::asio::error::would_block;
    } else {
        ec = {error, boost::system::system_category()};
    }
    return 0;
}

std::shared_ptr<async_file_handle> open_async_file(const std::string& path, FileOpenMode mode) {
    int fd = -1;
    do {
        fd = mode == FileOpenMode::Read
                 ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC)
                 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        LOG(LogLevel::Error, "Failed to open {}", path);
        return nullptr;
    }
    if (mode == FileOpenMode::Read) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return std::make_shared<async_file_handle>(fd);
}

void async_read_all(std::shared_ptr<async_stream_file> file, const file_strand& strand,
                    file_handler handler) {
    readAllStep(std::move(file), strand, std::make_shared<std::string>(), std::move(handler));
}

void async_read(std::shared_ptr<async_stream_file> file, const file_strand& strand,
                std::string& buffer, file_handler onData, file_handler onComplete) {
    if (buffer.size() < kStreamReadChunk) {
        buffer.resize(kStreamReadChunk);
    }
    auto* data = reinterpret_cast<uint8_t*>(buffer.data());
    readOnPool(strand, file->handle, file->position, data, buffer.size(),
               [file, &buffer, onData = std::move(onData),
                onComplete = std::move(onComplete)](Transfer t) {
                   file->position += t.bytes;
                   buffer.resize(t.bytes);
                   if (t.bytes > 0 && onData) {
                       onData(t.ec, t.bytes);
                   }
                   if (t.ec && onComplete) {
                       onComplete(t.ec, t.bytes);
                   }
               });
}

void async_write_at(const file_strand& strand, std::shared_ptr<async_file_handle> handle,
                    uint64_t offset, write_buffer buffer, file_handler handler) {
    // Registered before the call returns, so a close() that follows waits for it.
    const bool registered = handle && handle->begin();
    onPool(
        strand,
        [handle = std::move(handle), registered, offset, buffer = std::move(buffer)] {
            Transfer t;
            if (!registered) {
                t.ec = boost::asio::error::bad_descriptor;
                return t;
            }
            t.bytes = handle->writeAt(offset, buffer.data.get(), buffer.size, t.ec);
            handle->end();
            return t;
        },
        [handler = std::move(handler)](Transfer t) {
            if (handler) {
                handler(t.ec, t.bytes);
            }
        });
}

void async_write(const file_strand& strand, std::shared_ptr<async_stream_file> file,
                 write_buffer buffer, file_handler handler) {
    const uint64_t offset = file->position;
    file->position += buffer.size;
    async_write_at(strand, file->handle, offset, std::move(buffer),
                   [handler = std::move(handler)](const boost::system::error_code& ec, size_t n) {
                       if (ec) {
                           LOG(LogLevel::Error, "Overlapped write to disk failed. {}",
                               ec.message());
                           LOG(LogLevel::Error, "Error writing file: {}", ec.message());
                       }
                       if (handler) {
                           handler(ec, n);
                       }
                   });
}

void async_file_task(const file_strand& strand, std::function<void()> work,
                     std::function<void()> done) {
    onPool(
        strand,
        [work = std::move(work)] {
            work();
            return 0;
        },
        [done = std::move(done)](int) {
            if (done) {
                done();
            }
        });
}

void wait_file_pool_idle() {
    PoolOperations& operations = poolOperations();
    std::unique_lock lock(operations.mutex);
    operations.idle.wait(lock, [&operations] { return operations.count == 0; });
}

}  // namespace vemo
