// The lingering close of a plain connection: the reply reaches a peer whose bytes were never
// read, or that goes on sending while its reply waits in the socket, and what a peer can make
// the close hold is bounded in time and in count.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "PeerProcess.h"
#include "StrandWorker.h"
#include "foundation/AsioTypes.h"
#include "foundation/LingeringClose.h"
#include "foundation/TLSSocket.h"

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The client's end: a blocking socket driven from the test's threads.
class Peer {
  public:
    // `receiveBuffer`: the socket's receive buffer, set before it connects (0: the default).
    explicit Peer(unsigned short port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        const sockaddr_in address = testpeers::loopbackAddress(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect failed");
        }
        timeval timeout{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Peer() { close(); }

    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Everything until the server ends the connection; `reset`: it ended with a reset.
    std::string readToEnd(bool& reset) {
        std::string out;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            reset = n < 0 && errno == ECONNRESET;
            return out;
        }
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

class LingeringCloseTest : public ::testing::Test {
  protected:
    void TearDown() override {
        onStrand([this] { servers_.clear(); });
        peers_.clear();
        worker_.finish();
    }

    // A connected pair: the server's end (plain) and the peer's.
    std::pair<tls_socket_t*, Peer*> connect() {
        tcp::socket accepted = worker_.accept([&](unsigned short port) {
            peers_.push_back(std::make_unique<Peer>(port, peerReceiveBuffer_));
        });
        onStrand([&] {
            servers_.push_back(std::make_unique<tls_socket_t>(std::move(accepted), nullptr, false));
        });
        return {servers_.back().get(), peers_.back().get()};
    }

    template <typename F>
    void onStrand(F f) {
        worker_.onStrand(std::move(f));
    }

    // Waits (generously) until no connection of the context lingers.
    bool lingeringEnds() {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (lingeringConnections(io_) > 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        return lingeringConnections(io_) == 0;
    }

    testpeers::StrandWorker worker_;
    asio::io_context& io_ = worker_.io();
    strand_t& strand_ = worker_.strand();
    std::vector<std::unique_ptr<tls_socket_t>> servers_;
    std::vector<std::unique_ptr<Peer>> peers_;
    int peerReceiveBuffer_ = 0;  // for the peers connected next (0: the default)
};

TEST_F(LingeringCloseTest, TheReplyArrivesWholeWhileThePeersNextRequestIsUnread) {
    auto [server, peer] = connect();
    // The peer's next request: the server never reads it.
    ASSERT_TRUE(peer->send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    // More than the socket buffers hold: most of it is still queued when the write completes.
    const std::string reply(8 << 20, 'r');
    onStrand([&, server = server] {
        asio::async_write(*server, asio::buffer(reply),
                          asio::bind_executor(strand_, [server](const error_code& ec, std::size_t) {
                              ASSERT_FALSE(ec);
                              server->closeNotifyAndClose();
                          }));
    });
    bool reset = false;
    const std::string received = peer->readToEnd(reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(received.size(), reply.size());
    peer->close();
    EXPECT_TRUE(lingeringEnds());
}

TEST_F(LingeringCloseTest, APeerCannotHoldTheCloseBeyondItsLimits) {
    struct Case {
        const char* name;
        LingerLimits limits;
        std::size_t replyBytes;  // written before the close; more than the peer's window stays
        // What the peer does once the server has closed; returns when it is done.
        std::function<void(Peer&)> peer;
    };
    const auto sendsWithoutEnd = [](Peer& p) {
        const std::string piece(4096, 'x');
        while (p.send(piece)) {
        }
    };
    const auto tricklesForever = [](Peer& p) {
        // A byte every 20 ms, far more often than the longest wait between bytes, until the
        // server has gone.
        while (p.send("x")) {
            std::this_thread::sleep_for(20ms);
        }
    };
    const Case cases[] = {
        // Far from the wait between bytes: only the whole linger's time can end these.
        {"a peer that sends without end", {.linger = 300ms, .gap = 600s}, 0, sendsWithoutEnd},
        {"a peer that trickles", {.linger = 300ms, .gap = 600s}, 0, tricklesForever},
        // Far from the whole linger's time: the wait between bytes ends it.
        {"a silent peer that keeps its end open", {.linger = 600s, .gap = 300ms}, 0, [](Peer&) {}},
        // Far from both: the peer's end of the connection ends it.
        {"a peer that reads to the end and closes",
         {.linger = 600s, .gap = 600s},
         0,
         [](Peer& p) {
             bool reset = false;
             p.readToEnd(reset);
             p.close();
         }},
        // A reply that cannot leave the socket: the peer takes none of it, and the close gives
        // up once no byte has gone for the send timeout, however much the peer sends.
        {"a peer that sends and never reads",
         {.stalled = 300ms, .linger = 600s, .gap = 600s},
         8 << 20,
         tricklesForever},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [server, peer] = connect();
        ASSERT_TRUE(peer->send("unread"));
        const std::string reply(c.replyBytes, 'r');
        onStrand([&, server = server] {
            // As much of the reply as the socket takes now; the rest is never sent.
            error_code ec;
            server->lowest_layer().non_blocking(true, ec);
            server->lowest_layer().write_some(asio::buffer(reply), ec);
            server->closeNotifyAndClose(c.limits);
        });
        std::thread peerThread([&, peer = peer] { c.peer(*peer); });
        EXPECT_TRUE(lingeringEnds());
        peerThread.join();
    }
}

TEST_F(LingeringCloseTest, APeerThatReadsLateWhileSendingGetsTheWholeReply) {
    // The reply waits in the socket much longer than the linger's time, and the peer sends all
    // the while: the close waits for the reply to leave (the peer reads it in the end), and
    // only then lingers; the peer's bytes never meet a closed socket that would reset it.
    peerReceiveBuffer_ = 4096;
    auto [server, peer] = connect();
    const int sendBuffer = 1 << 20;
    ::setsockopt(server->lowest_layer().native_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer,
                 sizeof sendBuffer);
    const std::string reply(128 * 1024, 'r');
    const LingerLimits limits{.stalled = 600s, .linger = 50ms, .gap = 50ms};
    onStrand([&, server = server] {
        error_code ec;
        asio::write(*server, asio::buffer(reply), ec);
        ASSERT_FALSE(ec);
        server->closeNotifyAndClose(limits);
    });
    // Many times the linger's time: the close has not given up, as the reply is still there.
    const auto readFrom = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < readFrom) {
        ASSERT_TRUE(peer->send("more"));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(lingeringConnections(io_), 1u);
    std::atomic<bool> reading{true};
    std::thread sender([&, peer = peer] {
        while (reading && peer->send("more")) {
            std::this_thread::sleep_for(10ms);
        }
    });
    bool reset = false;
    EXPECT_EQ(peer->readToEnd(reset).size(), reply.size());
    EXPECT_FALSE(reset);
    // The reply has left: the linger's time runs, however the peer goes on sending.
    EXPECT_TRUE(lingeringEnds());
    reading = false;
    sender.join();
}

TEST_F(LingeringCloseTest, ClosesBeyondTheLimitOfTheProcessAreImmediate) {
    const LingerLimits limits{.linger = 600s, .gap = 600s, .places = 2};
    std::vector<std::pair<tls_socket_t*, Peer*>> pairs;
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(connect());
        ASSERT_TRUE(pairs.back().second->send("unread"));
    }
    onStrand([&] {
        for (auto& [server, peer] : pairs) {
            server->closeNotifyAndClose(limits);
        }
    });
    EXPECT_EQ(lingeringConnections(io_), 2u);
    // Each peer sees the end of the connection. The two that linger read on after it; the
    // third is gone (closed with bytes unread, which the kernel answers with a reset), so
    // the peer's sends fail.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Peer& peer = *pairs[i].second;
        bool reset = false;
        peer.readToEnd(reset);
        if (i < 2) {
            EXPECT_TRUE(peer.send("more"));
            continue;
        }
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (peer.send("more") && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_FALSE(peer.send("more"));
    }
    for (auto& [server, peer] : pairs) {
        peer->close();
    }
    EXPECT_TRUE(lingeringEnds());
}

TEST_F(LingeringCloseTest, APeerThatSaidItSendsNoMoreIsWaitedForOnlyWhenItMightStillCutTheReply) {
    // A peer that said its request was the last: when it kept to that and the whole reply has
    // left the socket, the close is immediate and not held by the peer's end, which it keeps
    // open. Bytes that came anyway, or a reply still waiting in the socket, make the close
    // linger: the peer's next bytes at a closed socket would bring a reset that throws away
    // the rest of the reply.
    struct Case {
        const char* name;
        bool peerSendsFirst;     // bytes arrive before the close
        std::size_t replyBytes;  // more than the peer's window: part of it stays unsent
        bool expectLingering;
    };
    const Case cases[] = {
        {"nothing came, the reply has left", false, 64, false},
        {"bytes came after the request", true, 64, true},
        {"part of the reply waits in the socket", false, 128 * 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A small receive window on the peer's side and room for the whole reply on ours: a
        // large reply is written at once but cannot all be sent until the peer reads.
        peerReceiveBuffer_ = 4096;
        auto [server, peer] = connect();
        const int sendBuffer = 1 << 20;  // the kernel caps it; 128 KiB fits whatever the cap
        ::setsockopt(server->lowest_layer().native_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer,
                     sizeof sendBuffer);
        if (c.peerSendsFirst) {
            ASSERT_TRUE(peer->send("bytes sent before the close"));
        }
        const std::string reply(c.replyBytes, 'r');
        std::size_t lingering = 2;
        onStrand([&, server = server] {
            boost::system::error_code ec;
            // The peer's bytes are in the socket before the close starts.
            if (c.peerSendsFirst) {
                server->lowest_layer().wait(tcp::socket::wait_read, ec);
            }
            asio::write(*server, asio::buffer(reply), ec);
            ASSERT_FALSE(ec);
            server->closeNotifyAndClose({.linger = 600s, .gap = 600s, .peerSendsNoMore = true});
            lingering = lingeringConnections(io_);
        });
        EXPECT_EQ(lingering, c.expectLingering ? 1u : 0u);
        // The peer sends on after all, then reads.
        peer->send("more");
        bool reset = false;
        EXPECT_EQ(peer->readToEnd(reset).size(), reply.size());
        EXPECT_FALSE(reset);
        peer->close();
        EXPECT_TRUE(lingeringEnds());
    }
}

}  // namespace
