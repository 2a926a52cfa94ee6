// The TLS side of tls_socket_t against a peer that speaks OpenSSL directly on a blocking socket:
// gathered writes that stall and are repeated, a read and a write pending together, the peer's
// ways of ending a connection, the server's close_notify, and a close with operations in flight.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "PeerProcess.h"
#include "StrandWorker.h"
#include "foundation/AsioTypes.h"
#include "foundation/TLSSocket.h"

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The byte at a position of a test stream: no period a misplaced block could hide in.
unsigned char streamByte(uint64_t position) {
    return static_cast<unsigned char>((position * 131) ^ (position >> 9) ^ (position >> 17));
}

// A TLS client of its own: OpenSSL on a blocking socket, driven from the test's thread.
class Peer {
  public:
    Peer(unsigned short port, int receiveBuffer) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect failed");
        }
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(
            context_, (testpeers::sharedTestCertificates().path() / "ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
    }
    ~Peer() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool handshake() { return SSL_connect(ssl_) == 1; }
    SSL* ssl() { return ssl_; }
    int fd() const { return fd_; }

    // Ends the TCP connection with a reset.
    void reset() {
        linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd_);
        fd_ = -1;
    }

    // Whether the server ended the connection with a close_notify: the next read sees the
    // TLS end (not a bare end of the TCP connection, nor an alert).
    bool endsWithCloseNotify() {
        char byte = 0;
        const int result = SSL_read(ssl_, &byte, 1);
        const int error = SSL_get_error(ssl_, result);
        ERR_clear_error();
        return result == 0 && error == SSL_ERROR_ZERO_RETURN;
    }

    // The bytes below TLS until the server ends the TCP connection.
    std::string readRawToEnd() {
        std::string out;
        char buffer[16384];
        while (true) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Reads until `count` bytes are in or the connection ends.
    std::string read(std::size_t count, std::size_t piece = 16384,
                     std::chrono::microseconds pause = 0us) {
        std::string out;
        std::vector<char> buffer(piece);
        while (out.size() < count) {
            std::size_t n = 0;
            if (SSL_read_ex(ssl_, buffer.data(), std::min(piece, count - out.size()), &n) != 1) {
                break;
            }
            out.append(buffer.data(), n);
            if (pause > 0us) {
                std::this_thread::sleep_for(pause);
            }
        }
        return out;
    }

    bool write(const std::string& data) {
        std::size_t n = 0;
        return SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1 && n == data.size();
    }

  private:
    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
};

// The server side: a tls_socket_t on an io_context that a worker thread runs, as in the server.
class TLSSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        context_->use_certificate_chain_file(
            (testpeers::sharedTestCertificates().path() / "server.pem").string());
        context_->use_private_key_file(
            (testpeers::sharedTestCertificates().path() / "server.key").string(),
            asio::ssl::context::pem);
        SSL_CTX_set_mode(context_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    }

    void TearDown() override {
        onStrand([this] { socket_.reset(); });
        // A close lingers until the peer has gone.
        peer_.reset();
        worker_.finish();
    }

    // Connects a peer and completes the handshake. Small socket buffers make writes stall soon.
    void connect(int sendBuffer = 0, int peerReceiveBuffer = 0) {
        tcp::socket accepted = worker_.accept(
            [&](unsigned short port) { peer_ = std::make_unique<Peer>(port, peerReceiveBuffer); });
        if (sendBuffer > 0) {
            accepted.set_option(asio::socket_base::send_buffer_size(sendBuffer));
        }
        std::promise<error_code> handshake;
        onStrand([&] {
            socket_ = std::make_unique<tls_socket_t>(std::move(accepted), context_, true);
            socket_->async_handshake(asio::ssl::stream_base::server,
                                     asio::bind_executor(strand_, [&](const error_code& ec) {
                                         handshake.set_value(ec);
                                     }));
        });
        ASSERT_TRUE(peer_->handshake());
        ASSERT_FALSE(handshake.get_future().get());
    }

    template <typename F>
    void onStrand(F f) {
        worker_.onStrand(std::move(f));
    }

    // Starts a read of up to `size` bytes; the future holds its outcome.
    std::future<std::pair<error_code, std::string>> startRead(std::size_t size = 64) {
        auto result = std::make_shared<std::promise<std::pair<error_code, std::string>>>();
        auto future = result->get_future();
        auto buffer = std::make_shared<std::vector<char>>(size);
        onStrand([&, buffer, result] {
            socket_->async_read_some(
                asio::buffer(*buffer),
                asio::bind_executor(strand_, [buffer, result](const error_code& ec, std::size_t n) {
                    result->set_value({ec, std::string(buffer->data(), n)});
                }));
        });
        return future;
    }

    testpeers::StrandWorker worker_;
    strand_t& strand_ = worker_.strand();
    std::shared_ptr<asio::ssl::context> context_;
    std::unique_ptr<tls_socket_t> socket_;
    std::unique_ptr<Peer> peer_;
};

// Writes rounds of a test stream, each round as a gather list of the layout's blocks, the way a
// listener does: a non-blocking write_some, and what the socket does not take is written again
// (the same bytes) a moment later. Runs on the strand.
struct PacedWriter : std::enable_shared_from_this<PacedWriter> {
    tls_socket_t* socket;
    strand_t* strand;
    asio::steady_timer timer;
    std::vector<std::size_t> layout;
    int rounds;
    bool useAsyncWrites;

    int round = 0;
    uint64_t position = 0;  // of the round's first byte
    std::vector<unsigned char> bytes;
    std::vector<asio::const_buffer> blocks;
    std::size_t first = 0;
    std::atomic<int> stalls{0};
    std::promise<error_code> done;

    PacedWriter(tls_socket_t& s, strand_t& st, std::vector<std::size_t> l, int r, bool async)
        : socket(&s),
          strand(&st),
          timer(st),
          layout(std::move(l)),
          rounds(r),
          useAsyncWrites(async) {}

    void startRound() {
        if (round == rounds) {
            done.set_value({});
            return;
        }
        bytes.clear();
        for (std::size_t size : layout) {
            for (std::size_t i = 0; i < size; ++i) {
                bytes.push_back(streamByte(position + bytes.size()));
            }
        }
        blocks.clear();
        std::size_t offset = 0;
        for (std::size_t size : layout) {
            blocks.emplace_back(bytes.data() + offset, size);
            offset += size;
        }
        first = 0;
        write();
    }

    void drop(std::size_t written) {
        while (first < blocks.size() && written >= blocks[first].size()) {
            written -= blocks[first].size();
            ++first;
        }
        if (first < blocks.size()) {
            blocks[first] += written;
        }
    }

    void roundWritten() {
        position += bytes.size();
        ++round;
        // The next round after a post, so that rounds written at once do not nest.
        asio::post(*strand, [self = shared_from_this()] { self->startRound(); });
    }

    void write() {
        if (useAsyncWrites) {
            std::span<const asio::const_buffer> rest(blocks.data() + first, blocks.size() - first);
            asio::async_write(*socket, rest,
                              asio::bind_executor(*strand, [self = shared_from_this()](
                                                               const error_code& ec, std::size_t) {
                                  if (ec) {
                                      self->done.set_value(ec);
                                      return;
                                  }
                                  self->roundWritten();
                              }));
            return;
        }
        while (first < blocks.size()) {
            std::span<const asio::const_buffer> rest(blocks.data() + first, blocks.size() - first);
            error_code ec;
            const std::size_t written = socket->write_some(rest, ec);
            if (ec == asio::error::would_block) {
                ++stalls;
                timer.expires_after(2ms);
                timer.async_wait([self = shared_from_this()](const error_code&) { self->write(); });
                return;
            }
            if (ec) {
                done.set_value(ec);
                return;
            }
            drop(written);
        }
        roundWritten();
    }
};

struct LayoutCase {
    const char* name;
    std::vector<std::size_t> blocks;
};

const std::vector<LayoutCase> kLayouts = {
    {"single bytes", std::vector<std::size_t>(40, 1)},
    {"title block inside the audio", {4800, 33, 11000, 1, 700}},
    {"exactly a record, then one byte", {16384, 1}},
    {"more than a record", {40000}},
    {"small, large, small", {7, 30000, 5}},
    {"more blocks than one call takes", std::vector<std::size_t>(40, 300)},
};

TEST_F(TLSSocketTest, GatheredWritesArriveWholeThroughStalls) {
    for (bool useAsyncWrites : {false, true}) {
        for (const auto& layout : kLayouts) {
            SCOPED_TRACE(std::string(layout.name) + (useAsyncWrites ? " (async)" : " (sync)"));
            connect(4096, 4096);
            std::size_t roundBytes = 0;
            for (std::size_t size : layout.blocks) {
                roundBytes += size;
            }
            const int rounds = static_cast<int>(400000 / roundBytes) + 1;
            std::shared_ptr<PacedWriter> writer;
            onStrand([&] {
                writer = std::make_shared<PacedWriter>(*socket_, strand_, layout.blocks, rounds,
                                                       useAsyncWrites);
                writer->startRound();
            });
            // A slow reader at first, so that the writes stall; then it reads the rest at once.
            std::string received = peer_->read(64 * 1024, 1024, 200us);
            received += peer_->read(roundBytes * rounds - received.size());
            auto outcome = writer->done.get_future();
            ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
            EXPECT_FALSE(outcome.get());
            ASSERT_EQ(received.size(), roundBytes * rounds);
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < received.size(); ++i) {
                wrong += static_cast<unsigned char>(received[i]) != streamByte(i);
            }
            EXPECT_EQ(wrong, 0u);
            if (!useAsyncWrites) {
                EXPECT_GT(writer->stalls.load(), 0);
            }
            onStrand([&] {
                writer.reset();
                socket_.reset();
            });
        }
    }
}

TEST_F(TLSSocketTest, ReadAndWritePendingTogether) {
    connect(4096, 4096);
    const std::size_t total = 1 << 20;
    std::string data(total, '\0');
    for (std::size_t i = 0; i < total; ++i) {
        data[i] = static_cast<char>(streamByte(i));
    }
    auto read = startRead();
    std::promise<std::pair<error_code, std::size_t>> written;
    onStrand([&] {
        asio::async_write(*socket_, asio::buffer(data),
                          asio::bind_executor(strand_, [&](const error_code& ec, std::size_t n) {
                              written.set_value({ec, n});
                          }));
    });
    std::string received = peer_->read(total / 2);
    // The write is stalled on the peer; the read is still waiting for the peer's bytes.
    ASSERT_EQ(read.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(peer_->write("ping"));
    auto [readError, text] = read.get();
    EXPECT_FALSE(readError);
    EXPECT_EQ(text, "ping");
    received += peer_->read(total - received.size());
    auto [writeError, n] = written.get_future().get();
    EXPECT_FALSE(writeError);
    EXPECT_EQ(n, total);
    EXPECT_TRUE(received == data);
}

TEST_F(TLSSocketTest, KeyUpdateWhileAWriteWaits) {
    // The peer asks for new keys while a write to it waits for room: the TLS layer answers with
    // its own key update once the write is out, and no byte of either direction is lost.
    connect(4096, 4096);
    std::shared_ptr<PacedWriter> writer;
    onStrand([&] {
        writer = std::make_shared<PacedWriter>(*socket_, strand_,
                                               std::vector<std::size_t>{5000, 33}, 100, false);
        writer->startRound();
    });
    auto read = startRead();
    while (writer->stalls.load() == 0) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(SSL_key_update(peer_->ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_TRUE(peer_->write("ping"));
    auto [readError, text] = read.get();
    EXPECT_FALSE(readError) << readError.message();
    EXPECT_EQ(text, "ping");
    const std::size_t total = 5033 * 100;
    std::string received = peer_->read(total);
    ASSERT_EQ(received.size(), total);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < total; ++i) {
        wrong += static_cast<unsigned char>(received[i]) != streamByte(i);
    }
    EXPECT_EQ(wrong, 0u);
    auto outcome = writer->done.get_future();
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(outcome.get());
    onStrand([&] { writer.reset(); });
}

TEST_F(TLSSocketTest, PeerEndsReachThePendingRead) {
    struct Case {
        const char* name;
        std::function<void(Peer&)> end;
        std::function<bool(const error_code&)> expected;
    };
    const Case cases[] = {
        {"close_notify", [](Peer& p) { SSL_shutdown(p.ssl()); },
         [](const error_code& ec) { return ec == asio::error::eof; }},
        {"TCP close without close_notify", [](Peer& p) { ::shutdown(p.fd(), SHUT_WR); },
         [](const error_code& ec) { return ec == asio::ssl::error::stream_truncated; }},
        {"corrupt record",
         [](Peer& p) {
             const unsigned char record[] = {0x17, 0x03, 0x03, 0x00, 0x10, 1,  2,  3,  4,  5, 6,
                                             7,    8,    9,    10,   11,   12, 13, 14, 15, 16};
             ::send(p.fd(), record, sizeof record, MSG_NOSIGNAL);
         },
         [](const error_code& ec) { return ec.category() == asio::error::get_ssl_category(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        auto read = startRead();
        ASSERT_EQ(read.wait_for(20ms), std::future_status::timeout);
        c.end(*peer_);
        auto [ec, text] = read.get();
        EXPECT_TRUE(c.expected(ec)) << ec.message();
        EXPECT_EQ(text, "");
        onStrand([&] { socket_.reset(); });
    }
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST_F(TLSSocketTest, CloseNotifyAndCloseEndsCleanlyUnlessTheConnectionFailed) {
    struct Case {
        const char* name;
        // What happens before the server closes, with a read of the server pending.
        std::function<void(Peer&)> before;
        bool readEnds;  // the pending read ends before the close
        bool clean;     // the peer sees our close_notify
    };
    const Case cases[] = {
        {"the server ends the connection", [](Peer&) {}, false, true},
        {"answer to the peer's close_notify", [](Peer& p) { SSL_shutdown(p.ssl()); }, true, true},
        {"after a corrupt record",
         [](Peer& p) {
             const unsigned char record[] = {0x17, 0x03, 0x03, 0x00, 0x10, 1,  2,  3,  4,  5, 6,
                                             7,    8,    9,    10,   11,   12, 13, 14, 15, 16};
             ::send(p.fd(), record, sizeof record, MSG_NOSIGNAL);
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        auto read = startRead();
        c.before(*peer_);
        if (c.readEnds) {
            EXPECT_TRUE(read.get().first);
        }
        onStrand([&] { socket_->closeNotifyAndClose(); });
        EXPECT_EQ(peer_->endsWithCloseNotify(), c.clean);
        if (!c.readEnds) {
            EXPECT_TRUE(read.get().first);
        }
        onStrand([&] { socket_.reset(); });
    }
}

TEST_F(TLSSocketTest, AReplyAndItsCloseNotifyReachAPeerWhoseBytesWereNotRead) {
    // The peer's next request is never read, and most of the reply is still queued in the
    // kernel when its write completes: neither the reply nor the close_notify may be lost.
    connect();
    ASSERT_TRUE(peer_->write("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string reply(8 << 20, 'r');
    onStrand([&] {
        asio::async_write(*socket_, asio::buffer(reply),
                          asio::bind_executor(strand_, [this](const error_code& ec, std::size_t) {
                              ASSERT_FALSE(ec);
                              socket_->closeNotifyAndClose();
                          }));
    });
    ASSERT_EQ(peer_->read(reply.size()).size(), reply.size());
    EXPECT_TRUE(peer_->endsWithCloseNotify());
}

TEST_F(TLSSocketTest, ResetByThePeerEndsThePendingReadAndTheClose) {
    connect();
    auto read = startRead();
    peer_->reset();
    auto [ec, text] = read.get();
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
    // Nothing goes out after the failure; the socket closes at once.
    onStrand([&] {
        socket_->closeNotifyAndClose();
        EXPECT_FALSE(socket_->is_open());
    });
}

TEST_F(TLSSocketTest, ErrorLeftOnTheThreadsQueueByAnotherConnection) {
    // OpenSSL reads the outcome of a call from the thread's error queue: an error another
    // connection left there must not fail this connection's read or write.
    connect();
    auto read = startRead();
    onStrand([] { ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH); });
    ASSERT_TRUE(peer_->write("ping"));
    auto [readError, text] = read.get();
    EXPECT_FALSE(readError) << readError.message();
    EXPECT_EQ(text, "ping");
    const std::string reply = "pong";
    std::promise<error_code> written;
    onStrand([&] {
        ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
        asio::async_write(*socket_, asio::buffer(reply),
                          asio::bind_executor(strand_, [&](const error_code& ec, std::size_t) {
                              written.set_value(ec);
                          }));
    });
    EXPECT_FALSE(written.get_future().get());
    EXPECT_EQ(peer_->read(4), "pong");
}

TEST_F(TLSSocketTest, CloseNotifyWaitsForRoomWithinItsDeadline) {
    for (bool peerReads : {true, false}) {
        SCOPED_TRACE(peerReads ? "the peer reads" : "the peer never reads");
        connect(4096, 4096);
        // Bytes below TLS fill the socket and the peer's receive buffer, so that the
        // close_notify finds no room; the peer reads them raw. Filled until the socket has
        // taken nothing for a few rounds.
        std::size_t filled = 0;
        for (int idleRounds = 0; idleRounds < 5;) {
            std::size_t taken = 0;
            onStrand([&] {
                std::vector<char> junk(4096, 'j');
                socket_->lowest_layer().non_blocking(true);
                error_code ec;
                while (!ec) {
                    taken += socket_->lowest_layer().write_some(asio::buffer(junk), ec);
                }
            });
            filled += taken;
            idleRounds = taken == 0 ? idleRounds + 1 : 0;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_GT(filled, 0u);
        const std::size_t open = openDescriptors();
        onStrand([&] {
            // A peer that takes nothing is given up once nothing has gone for this long.
            socket_->closeNotifyAndClose(peerReads ? LingerLimits{} : LingerLimits{.stalled = 1s});
            EXPECT_FALSE(socket_->is_open());
        });
        if (peerReads) {
            // After the filler (and the session tickets before it) comes the close_notify's
            // record, then the end of the connection.
            const std::string raw = peer_->readRawToEnd();
            const std::size_t at = raw.find(std::string(filled, 'j'));
            ASSERT_NE(at, std::string::npos);
            EXPECT_GE(raw.size() - at - filled, 7u);
        } else {
            // The flush gives up and closes the descriptor.
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (openDescriptors() >= open && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_LT(openDescriptors(), open);
        }
        onStrand([&] { socket_.reset(); });
    }
}

TEST_F(TLSSocketTest, CloseWithReadAndWritePending) {
    connect(4096, 4096);
    std::string data(4 << 20, 'x');
    auto read = startRead();
    std::promise<error_code> written;
    onStrand([&] {
        asio::async_write(*socket_, asio::buffer(data),
                          asio::bind_executor(strand_, [&](const error_code& ec, std::size_t) {
                              written.set_value(ec);
                          }));
    });
    // The peer reads nothing: the write waits for room, the read for bytes.
    auto writeOutcome = written.get_future();
    ASSERT_EQ(writeOutcome.wait_for(50ms), std::future_status::timeout);
    onStrand([&] { socket_->shutdownAndClose(); });
    EXPECT_TRUE(read.get().first);
    EXPECT_TRUE(writeOutcome.get());
    onStrand([&] { socket_.reset(); });
}

}  // namespace

namespace {

TEST(TLSSocketHangUp, TheProbeSeesThePeerLeaveFromAnyThread) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    struct Case {
        const char* name;
        std::function<void(tcp::socket&)> leave;
    };
    const Case cases[] = {
        {"close", [](tcp::socket& s) { s.close(); }},
        {"end of file behind unread bytes",
         [](tcp::socket& s) {
             asio::write(s, asio::buffer("GET / HTTP/1.1\r\n", 16));
             s.shutdown(tcp::socket::shutdown_send);
         }},
        {"reset",
         [](tcp::socket& s) {
             s.set_option(asio::socket_base::linger(true, 0));
             s.close();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        tls_socket_t server(acceptor.accept(), nullptr, false);
        auto probe = server.hangUpProbe();
        // A client that sent a request and waits is still there.
        asio::write(client, asio::buffer("x", 1));
        EXPECT_FALSE(probe());
        c.leave(client);
        std::atomic<bool> seen{false};
        std::thread other([&] {
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (!(seen = probe()) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
        });
        other.join();
        EXPECT_TRUE(seen.load());
    }
    // A socket that was never connected has nobody to lose.
    EXPECT_FALSE(tls_socket_t().hangUpProbe());
}

}  // namespace
