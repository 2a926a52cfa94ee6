// The body of a file reply: zero-copy on plain connections, read-and-write rounds on TLS.
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>

#include "frontend/HTTPSessionFactory.h"

namespace asio = boost::asio;

// One file body in flight. Exactly one step (a sendfile wait, a file read or a socket write)
// is outstanding at a time, each holding the sender and through it the connection.
struct HTTPSessionFactory::FileBody : std::enable_shared_from_this<FileBody> {
    // sendfile calls per round before the strand is given to other connections.
    static constexpr int kCallsPerRound = 16;
    static constexpr size_t kMaxCall = size_t{1} << 30;

    std::shared_ptr<HTTPSessionFactory> factory;
    std::shared_ptr<vemo::async_stream_file> file;  // its position: the next byte to send
    uint64_t remaining = 0;
    std::string chunk;  // TLS: the bytes of the write in flight

    void finish(bool complete) {
        file->handle->close();
        if (complete) {
            factory->finishResponse();
        } else {
            factory->close();
        }
    }

    bool gone() {
        if (factory->closed_.load() || !factory->socket_.valid()) {
            file->handle->close();
            return true;
        }
        return false;
    }

    void sendPlain() {
        if (gone()) {
            return;
        }
        auto& socket = factory->socket_.lowest_layer();
        boost::system::error_code ec;
        socket.native_non_blocking(true, ec);
        if (ec) {
            finish(false);
            return;
        }
        bool progressed = false;
        for (int call = 0; remaining > 0 && call < kCallsPerRound; ++call) {
            off_t offset = static_cast<off_t>(file->position);
            const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kMaxCall));
            const ssize_t n =
                ::sendfile(socket.native_handle(), file->handle->nativeHandle(), &offset, want);
            if (n > 0) {
                file->position += static_cast<uint64_t>(n);
                remaining -= static_cast<uint64_t>(n);
                factory->bodyBytes_ += static_cast<uint64_t>(n);
                progressed = true;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (progressed) {
                    factory->armRequestDeadline();
                }
                socket.async_wait(
                    asio::ip::tcp::socket::wait_write,
                    asio::bind_executor(*factory->strand_, [self = shared_from_this()](
                                                               const boost::system::error_code& e) {
                        if (e) {
                            self->finish(false);
                            return;
                        }
                        self->sendPlain();
                    }));
                return;
            }
            // 0: the file ended before the length the head announced; or a send error.
            finish(false);
            return;
        }
        if (remaining == 0) {
            finish(true);
            return;
        }
        factory->armRequestDeadline();
        asio::post(*factory->strand_, [self = shared_from_this()]() { self->sendPlain(); });
    }

    void sendTLS() {
        if (gone()) {
            return;
        }
        factory->armRequestDeadline();
        auto self = shared_from_this();
        vemo::async_read(
            file, *factory->strand_, chunk,
            [self](const boost::system::error_code&, size_t) { self->writeChunk(); },
            [self](const boost::system::error_code&, size_t bytes) {
                if (bytes == 0) {
                    // The end of the file (or a read error) before the announced length.
                    self->finish(false);
                }
            });
    }

    void writeChunk() {
        if (gone()) {
            return;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), remaining));
        asio::async_write(
            factory->socket_, asio::buffer(chunk.data(), n),
            asio::bind_executor(
                *factory->strand_,
                [self = shared_from_this()](const boost::system::error_code& ec, size_t written) {
                    if (ec || written == 0) {
                        self->finish(false);
                        return;
                    }
                    self->remaining -= written;
                    if (self->remaining == 0) {
                        self->finish(true);
                        return;
                    }
                    self->sendTLS();
                }));
    }
};

void HTTPSessionFactory::sendFileBody(std::shared_ptr<vemo::async_file_handle> file,
                                      uint64_t offset, uint64_t count) {
    auto body = std::make_shared<FileBody>();
    body->factory = sharedFromThis();
    body->file = std::make_shared<vemo::async_stream_file>();
    body->file->handle = std::move(file);
    body->file->position = offset;
    body->remaining = count;
    if (count == 0) {
        body->finish(true);
        return;
    }
    // The request deadline was cancelled with the head read; the body keeps its own.
    armRequestDeadline();
    if (socket_.isTLS()) {
        body->sendTLS();
    } else {
        body->sendPlain();
    }
}
