// A listener's write pipe on a loopback connection, plain and TLS, with a peer that reads or
// stops reading: sends the socket takes in part or not at all, title blocks at metadata points
// inside a send, sends longer than one gather list, and the action deferred behind a write.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "PeerProcess.h"
#include "streaming/ListenerWritePipe.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Bytes without a period that a misplaced piece could hide in.
std::vector<uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
    }
    return out;
}

std::string text(const std::vector<uint8_t>& bytes, std::size_t from, std::size_t to) {
    return std::string(bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(to));
}

// The block of a title that fits one 16-byte unit after the length byte's first: 33 bytes.
std::string titleBlock(const std::string& title) {
    std::string block(1, '\2');
    block += "StreamTitle='" + title + "';";
    block.resize(33, '\0');
    return block;
}

// Byte strings compared by their first difference rather than printed whole.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure()
           << "received " << actual.size() << " bytes, expected " << expected.size()
           << "; first difference at " << (diff.first - actual.begin());
}

// The session's side: the pipe and what it told its owner.
class Rig : public ListenerWritePipe::Owner, public std::enable_shared_from_this<Rig> {
  public:
    Rig(asio::io_context& io, tls_socket_t socket)
        : socket_(std::move(socket)), strand_(asio::make_strand(io)) {}

    std::shared_ptr<const std::string> pipeTitle() const override {
        return std::make_shared<const std::string>(title);
    }
    void onPipeProgress() override { ++progress; }
    void onPipeWritten(PipePayload payload, std::size_t bytes) override {
        written.emplace_back(payload, bytes);
    }
    void onPipeIdle(PipePayload payload, PipeNext next) override {
        idle.emplace_back(payload, next);
    }
    void onPipeError(const error_code& ec) override { error = ec; }
    bool pipeClosed() const override { return false; }
    std::shared_ptr<void> pipeKeepAlive() override { return shared_from_this(); }
    tls_socket_t& pipeSocket() override { return socket_; }
    strand_t& pipeStrand() override { return strand_; }

    tls_socket_t socket_;
    strand_t strand_;
    ListenerWritePipe pipe{*this};

    std::string title = "abc";
    int progress = 0;
    std::vector<std::pair<PipePayload, std::size_t>> written;
    std::vector<std::pair<PipePayload, PipeNext>> idle;
    error_code error;
};

using Events = std::vector<std::pair<PipePayload, std::size_t>>;
using Idles = std::vector<std::pair<PipePayload, PipeNext>>;

// The cases of the table below drive it from outside: its helpers are public.
class ListenerWritePipeTest : public ::testing::Test {
  public:
    // A connected pair with small buffers, so that a peer that does not read soon leaves a
    // send in flight. The peer does not read until startReading().
    void connect(bool tls) {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client(io);
        client.open(tcp::v4());
        client.set_option(asio::socket_base::receive_buffer_size(4096));
        client.connect(acceptor.local_endpoint());
        tcp::socket accepted = acceptor.accept();
        accepted.set_option(asio::socket_base::send_buffer_size(4096));
        // As a listener's connection: non-blocking writes without a handler, plain or TLS.
        accepted.non_blocking(true);
        if (!tls) {
            rig = std::make_shared<Rig>(io, tls_socket_t(std::move(accepted), nullptr, false));
            plainPeer = std::make_unique<tcp::socket>(std::move(client));
            return;
        }
        auto serverContext = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        serverContext->use_certificate_chain_file(
            (testpeers::sharedTestCertificates().path() / "server.pem").string());
        serverContext->use_private_key_file(
            (testpeers::sharedTestCertificates().path() / "server.key").string(),
            asio::ssl::context::pem);
        rig = std::make_shared<Rig>(io, tls_socket_t(std::move(accepted), serverContext, true));
        clientContext.set_verify_mode(asio::ssl::verify_none);
        tlsPeer =
            std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(client), clientContext);
        int done = 0;
        rig->socket_.async_handshake(asio::ssl::stream_base::server, [&](const error_code& ec) {
            ASSERT_FALSE(ec) << ec.message();
            ++done;
        });
        tlsPeer->async_handshake(asio::ssl::stream_base::client, [&](const error_code& ec) {
            ASSERT_FALSE(ec) << ec.message();
            ++done;
        });
        runUntil([&] { return done == 2; });
        ASSERT_EQ(done, 2);
    }

    void startReading() {
        auto handler = [this](const error_code& ec, std::size_t n) {
            received.append(readBuffer.data(), n);
            if (!ec) {
                startReading();
            }
        };
        if (tlsPeer) {
            tlsPeer->async_read_some(asio::buffer(readBuffer), handler);
        } else {
            plainPeer->async_read_some(asio::buffer(readBuffer), handler);
        }
    }

    // Closes both ends, lets the handlers of what was pending run, and only then lets go of
    // the objects those handlers refer to.
    void disconnect() {
        error_code ec;
        rig->socket_.lowest_layer().close(ec);
        (tlsPeer ? tlsPeer->next_layer() : *plainPeer).close(ec);
        rig.reset();
        runFor(20ms);
        plainPeer.reset();
        tlsPeer.reset();
        received.clear();
    }

    void closePeer() {
        error_code ec;
        auto& socket = tlsPeer ? tlsPeer->next_layer() : *plainPeer;
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
    }

    // Runs the handlers, with a pacing visit (writeHeldBack) every few milliseconds, until
    // done() holds or a generous limit passes.
    void runUntil(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(5ms);
            if (rig) {
                rig->pipe.writeHeldBack();
            }
        }
    }

    // Runs the handlers for a while without visits.
    void runFor(std::chrono::milliseconds time) {
        io.restart();
        io.run_for(time);
    }

    void settle() {
        runUntil([this] { return !rig->pipe.busy() || rig->error; });
    }

    // Reads until as many bytes as expected are in; true when they are those.
    ::testing::AssertionResult receives(const std::string& expected) {
        runUntil([&] { return received.size() >= expected.size(); });
        return sameBytes(received, expected);
    }

    // Visits until the socket takes nothing more of the send in flight (the peer reads
    // nothing).
    void fillSocket() {
        int progress = -1;
        for (int i = 0; i < 100 && progress != rig->progress; ++i) {
            progress = rig->progress;
            runFor(10ms);
            rig->pipe.writeHeldBack();
        }
    }

    void send(const std::vector<uint8_t>& bytes, PipePayload payload = PipePayload::Audio,
              bool continueAtOnce = false) {
        rig->pipe.send(
            {.bytes = std::span(bytes), .payload = payload, .continueAtOnce = continueAtOnce});
    }

    asio::io_context io;
    asio::ssl::context clientContext{asio::ssl::context::tls_client};
    std::shared_ptr<Rig> rig;
    std::unique_ptr<tcp::socket> plainPeer;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> tlsPeer;
    std::array<char, 65536> readBuffer{};
    std::string received;
};

}  // namespace

TEST_F(ListenerWritePipeTest, SendsTitleBlocksAndDeferredActions) {
    struct Case {
        const char* name;
        std::function<void(ListenerWritePipeTest&, Rig&)> run;
    };
    const Case cases[] = {
        {"partial write: the rest goes out at the next visits",
         [](ListenerWritePipeTest& t, Rig& rig) {
             const auto audio = pattern(256 * 1024, 1);
             t.send(audio, PipePayload::Audio, true);
             t.runFor(50ms);
             EXPECT_TRUE(rig.pipe.busy());
             EXPECT_EQ(rig.pipe.audioInFlight(), audio.size());
             EXPECT_TRUE(rig.written.empty());
             t.startReading();
             t.settle();
             EXPECT_FALSE(rig.error);
             EXPECT_TRUE(t.receives(text(audio, 0, audio.size())));
             EXPECT_EQ(rig.written, (Events{{PipePayload::Audio, audio.size()}}));
             // A listener the socket held back is not one catching up.
             EXPECT_EQ(rig.idle, (Idles{{PipePayload::Audio, PipeNext::Visit}}));
             if (!rig.socket_.isTLS()) {
                 // TLS reports no part of a record as written.
                 EXPECT_GT(rig.progress, 0);
             }
         }},
        {"would-block: a visit to a full socket writes nothing and sees no progress",
         [](ListenerWritePipeTest& t, Rig& rig) {
             const auto audio = pattern(256 * 1024, 2);
             t.send(audio);
             t.fillSocket();
             const int progress = rig.progress;
             rig.pipe.writeHeldBack();
             t.runFor(20ms);
             rig.pipe.writeHeldBack();
             EXPECT_TRUE(rig.pipe.busy());
             EXPECT_FALSE(rig.error);
             EXPECT_EQ(rig.progress, progress);
             t.startReading();
             t.settle();
             EXPECT_TRUE(t.receives(text(audio, 0, audio.size())));
             EXPECT_EQ(rig.written, (Events{{PipePayload::Audio, audio.size()}}));
         }},
        {"a title point inside a send, unchanged title, new title",
         [](ListenerWritePipeTest& t, Rig& rig) {
             rig.pipe.setMetadataInterval(16384);
             t.startReading();
             const auto first = pattern(10000, 3);
             t.send(first);
             t.settle();
             // The second send is the pooled block, as live audio is sent.
             const auto second = pattern(ListenerWriteChunk::kSize, 4);
             std::copy(second.begin(), second.end(), rig.pipe.chunk());
             rig.pipe.send({.bytes = std::span<const uint8_t>(rig.pipe.chunk(), second.size())});
             t.settle();
             rig.title = "xyz";
             const auto third = pattern(20000, 5);
             t.send(third);
             t.settle();
             EXPECT_TRUE(t.receives(
                 text(first, 0, 10000) + text(second, 0, 6384) + titleBlock("abc") +
                 text(second, 6384, 22768) + std::string(1, '\0') + text(second, 22768, 32768) +
                 text(third, 0, 6384) + titleBlock("xyz") + text(third, 6384, 20000)));
             // Title blocks are not counted.
             EXPECT_EQ(rig.written, (Events{{PipePayload::Audio, 10000},
                                            {PipePayload::Audio, 32768},
                                            {PipePayload::Audio, 20000}}));
         }},
        {"header pages longer than one gather list",
         [](ListenerWritePipeTest& t, Rig& rig) {
             rig.pipe.setMetadataInterval(16384);
             t.startReading();
             // Five title points: more than one gather list holds.
             const auto p = pattern(5 * 16384 + 900, 6);
             auto pages = std::make_shared<const std::vector<uint8_t>>(p);
             std::weak_ptr<const std::vector<uint8_t>> kept = pages;
             const std::span<const uint8_t> bytes(*pages);
             rig.pipe.send(
                 {.bytes = bytes, .payload = PipePayload::HeaderPages, .keep = std::move(pages)});
             t.settle();
             std::string expected = text(p, 0, 16384) + titleBlock("abc");
             for (std::size_t at = 16384; at < 5 * 16384; at += 16384) {
                 expected += text(p, at, at + 16384) + std::string(1, '\0');
             }
             expected += text(p, 5 * 16384, p.size());
             EXPECT_TRUE(t.receives(expected));
             EXPECT_EQ(rig.written, (Events{{PipePayload::HeaderPages, p.size()}}));
             EXPECT_EQ(rig.idle, (Idles{{PipePayload::HeaderPages, PipeNext::Now}}));
             // Let go of once written.
             EXPECT_TRUE(kept.expired());
         }},
        {"an action deferred behind a write in flight runs at its completion",
         [](ListenerWritePipeTest& t, Rig& rig) {
             const auto audio = pattern(256 * 1024, 7);
             const auto next = pattern(1000, 8);
             t.send(audio, PipePayload::Audio, true);
             t.runFor(50ms);
             ASSERT_TRUE(rig.pipe.busy());
             int ran = 0;
             rig.pipe.deferAction([&] {
                 ++ran;
                 // The pipe is idle: the action writes on its own.
                 EXPECT_FALSE(rig.pipe.busy());
                 t.send(next);
             });
             EXPECT_TRUE(rig.pipe.hasDeferredAction());
             t.runFor(50ms);
             EXPECT_EQ(ran, 0);
             t.startReading();
             t.runUntil([&] { return t.received.size() == audio.size() + next.size(); });
             EXPECT_EQ(ran, 1);
             EXPECT_FALSE(rig.pipe.hasDeferredAction());
             EXPECT_TRUE(t.receives(text(audio, 0, audio.size()) + text(next, 0, next.size())));
             // The action took over from the first send's continuation.
             EXPECT_EQ(rig.written, (Events{{PipePayload::Audio, audio.size()},
                                            {PipePayload::Audio, next.size()}}));
             EXPECT_EQ(rig.idle.size(), 1u);
         }},
        {"an action waits for the rest of the frame, counted in audio",
         [](ListenerWritePipeTest& t, Rig& rig) {
             t.startReading();
             int ran = 0;
             rig.pipe.setCountdown(1000);
             rig.pipe.deferAction([&] { ++ran; });
             EXPECT_EQ(ran, 0);
             t.send(pattern(600, 9));
             t.settle();
             EXPECT_EQ(ran, 0);
             EXPECT_EQ(rig.pipe.countdown(), 400);
             // The frame goes on at once.
             EXPECT_EQ(rig.idle, (Idles{{PipePayload::Audio, PipeNext::Now}}));
             // Header pages do not count.
             t.send(pattern(500, 10), PipePayload::HeaderPages);
             t.settle();
             EXPECT_EQ(ran, 0);
             EXPECT_EQ(rig.pipe.countdown(), 400);
             t.send(pattern(400, 11));
             t.settle();
             EXPECT_EQ(ran, 1);
             EXPECT_EQ(rig.pipe.countdown(), 0);
             EXPECT_EQ(rig.idle.size(), 2u);
         }},
        {"an ad file's next chunk follows an action deferred behind its chunk",
         [](ListenerWritePipeTest& t, Rig& rig) {
             const auto chunk = pattern(256 * 1024, 12);
             t.send(chunk, PipePayload::AdFile);
             t.runFor(50ms);
             int ran = 0;
             rig.pipe.deferAction([&] { ++ran; });
             t.startReading();
             t.settle();
             EXPECT_EQ(ran, 1);
             EXPECT_EQ(rig.written, (Events{{PipePayload::AdFile, chunk.size()}}));
             EXPECT_EQ(rig.idle, (Idles{{PipePayload::AdFile, PipeNext::Now}}));
         }},
        {"a write error reaches the owner and leaves the pipe idle",
         [](ListenerWritePipeTest& t, Rig& rig) {
             t.closePeer();
             t.runFor(20ms);
             const auto audio = pattern(256 * 1024, 13);
             for (int i = 0; i < 20 && !rig.error; ++i) {
                 t.send(audio);
                 t.settle();
             }
             EXPECT_TRUE(rig.error);
             EXPECT_FALSE(rig.pipe.busy());
         }},
    };
    for (bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tls ? "TLS: " : "plain: ") + c.name);
            connect(tls);
            if (HasFatalFailure()) {
                return;
            }
            c.run(*this, *rig);
            disconnect();
        }
    }
}
