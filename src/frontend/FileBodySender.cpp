// File replies: zero-copy on plain connections, read-and-write rounds on TLS.
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "frontend/HTTPSessionFactory.h"

namespace asio = boost::asio;

// One file body in flight. Exactly one step (a sendfile wait, a file read or a socket write)
// is outstanding at a time, each holding the sender and through it the connection and the
// file. The descriptor may be shared with other replies and the worker's open-file cache, so
// the sender never closes it: it lets go, and the last holder's release closes it.
struct HTTPSessionFactory::FileBody : std::enable_shared_from_this<FileBody> {
    // sendfile calls per round before the strand is given to other connections.
    static constexpr int kCallsPerRound = 16;
    static constexpr size_t kMaxCall = size_t{1} << 30;
    // TLS: file bytes read (and written) per round.
    static constexpr size_t kTLSChunk = 32768;

    std::shared_ptr<HTTPSessionFactory> factory;
    std::shared_ptr<vemo::async_stream_file> file;  // its position: the next byte to send
    uint64_t remaining = 0;
    std::string chunk;        // TLS: the bytes of the write in flight
    bool headPending = true;  // TLS: the reply head goes out with the first chunk
    size_t headSent = 0;      // plain: the bytes of the reply head written so far
    // Plain: whether the request deadline runs. A body that the socket takes at once (the
    // usual case of a small file) never waits on the peer and needs none.
    bool deadlineArmed = false;

    void pushDeadline() {
        factory->armRequestDeadline();
        deadlineArmed = true;
    }

    void finish(bool complete) {
        if (complete) {
            factory->finishResponse();
        } else {
            factory->close();
        }
    }

    bool gone() const { return factory->closed_.load() || !factory->socket_.valid(); }

    // The socket, non-blocking for the calls made on it here; null (and the connection
    // closed) when it cannot be made so.
    asio::ip::tcp::socket::lowest_layer_type* plainSocket() {
        auto& socket = factory->socket_.lowest_layer();
        if (!socket.native_non_blocking()) {
            // Set once: asking again would cost a system call per round.
            boost::system::error_code ec;
            socket.native_non_blocking(true, ec);
            if (ec) {
                finish(false);
                return nullptr;
            }
        }
        return &socket;
    }

    // Plain: waits until the socket takes more, then runs next (the connection closes on an
    // error).
    template <typename Next>
    void waitWritable(asio::ip::tcp::socket::lowest_layer_type& socket, Next next) {
        socket.async_wait(
            asio::ip::tcp::socket::wait_write,
            asio::bind_executor(*factory->strand_, [self = shared_from_this(),
                                                    next](const boost::system::error_code& e) {
                if (e) {
                    self->finish(false);
                    return;
                }
                next(*self);
            }));
    }

    // Plain: the head, written first and on its own, but flagged as having more to come, so
    // that it leaves in the body's first segment: the peer is woken once per reply, not once
    // for the head and again for the body.
    void sendHeadPlain() {
        if (gone()) {
            return;
        }
        auto* socket = plainSocket();
        if (socket == nullptr) {
            return;
        }
        const std::string& head = factory->responseText();
        bool progressed = false;
        while (headSent < head.size()) {
            const ssize_t n = ::send(socket->native_handle(), head.data() + headSent,
                                     head.size() - headSent, MSG_MORE | MSG_NOSIGNAL);
            if (n > 0) {
                headSent += static_cast<size_t>(n);
                progressed = true;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The peer has this long to take more of the head.
                if (progressed || !deadlineArmed) {
                    pushDeadline();
                }
                waitWritable(*socket, [](FileBody& self) { self.sendHeadPlain(); });
                return;
            }
            finish(false);
            return;
        }
        sendPlain();
    }

    void sendPlain() {
        if (gone()) {
            return;
        }
        auto* socketPointer = plainSocket();
        if (socketPointer == nullptr) {
            return;
        }
        auto& socket = *socketPointer;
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
                // The peer has this long to take more of the body.
                if (progressed || !deadlineArmed) {
                    pushDeadline();
                }
                waitWritable(socket, [](FileBody& self) { self.sendPlain(); });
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
        if (deadlineArmed) {
            pushDeadline();  // the wait before these rounds must not end the body
        }
        asio::post(*factory->strand_, [self = shared_from_this()]() { self->sendPlain(); });
    }

    // TLS: each round reads a chunk, from the page cache on the worker when the bytes are there
    // (a file served often), else on the file pool, then writes it. The first round writes the
    // reply head with it: the head and the start of the body leave in one record and one send.
    void sendTLS() {
        if (gone()) {
            return;
        }
        factory->armRequestDeadline();
        chunk.resize(static_cast<size_t>(std::min<uint64_t>(remaining, kTLSChunk)));
        boost::system::error_code ec;
        const size_t n = file->handle->readCachedAt(
            file->position, reinterpret_cast<uint8_t*>(chunk.data()), chunk.size(), ec);
        if (n > 0) {
            file->position += n;
            chunk.resize(n);
            writeChunk();
            return;
        }
        if (ec != asio::error::would_block) {
            // The end of the file before the announced length, or a read error.
            finish(false);
            return;
        }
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
        const size_t head = headPending ? factory->responseText().size() : 0;
        headPending = false;
        const std::array<asio::const_buffer, 2> blocks{
            asio::buffer(factory->responseText().data(), head), asio::buffer(chunk.data(), n)};
        asio::async_write(
            factory->socket_, blocks,
            asio::bind_executor(*factory->strand_,
                                [self = shared_from_this(), head](
                                    const boost::system::error_code& ec, size_t written) {
                                    if (ec || written <= head) {
                                        self->finish(false);
                                        return;
                                    }
                                    const size_t body = written - head;
                                    self->remaining -= body;
                                    self->factory->bodyBytes_ += body;
                                    if (self->remaining == 0) {
                                        self->finish(true);
                                        return;
                                    }
                                    self->sendTLS();
                                }));
    }
};

void HTTPSessionFactory::sendFileReply(std::shared_ptr<vemo::async_file_handle> file,
                                       uint64_t offset, uint64_t count) {
    if (!startReply()) {
        return;
    }
    auto body = std::make_shared<FileBody>();
    body->factory = sharedFromThis();
    body->file = std::make_shared<vemo::async_stream_file>();
    body->file->handle = std::move(file);
    body->file->position = offset;
    body->remaining = count;
    if (count == 0) {
        HTTPResponder::send([body]() { body->finish(true); });
        return;
    }
    // The request deadline was cancelled with the head read; the reply keeps its own, armed
    // when it waits on the peer (TLS: at every round).
    if (socket_.isTLS()) {
        asio::dispatch(*strand_, [body]() { body->sendTLS(); });
    } else {
        body->sendHeadPlain();
    }
}

void HTTPSessionFactory::sendBodyPiece(SharedConstBuffer piece, std::function<void()> completion) {
    if (closed_.load() || !socket_.valid() || !startReply()) {
        return;
    }
    armRequestDeadline();
    const asio::const_buffer bytes = piece.buffer();
    asio::async_write(
        socket_, bytes,
        asio::bind_executor(*strand_, [self = sharedFromThis(), piece = std::move(piece),
                                       completion = std::move(completion)](
                                          const boost::system::error_code& ec, size_t written) {
            if (ec) {
                self->close();
                return;
            }
            self->bodyBytes_ += written;
            if (completion) {
                completion();
            }
        }));
}
