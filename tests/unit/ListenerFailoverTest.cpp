#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "LogCapture.h"
#include "MpegFrames.h"
#include "audio/ReaderStartMode.h"
#include "foundation/MountConfig.h"
#include "foundation/ServerConfig.h"
#include "frontend/HTTPStreamingServer.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingServices.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class ListenerFailoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_shared<HTTPStreamingServer>(
            io, ListenSocketConfig("127.0.0.1", 0, false), config, nullptr);
    }

    std::shared_ptr<HTTPSourceSession> makeSource(const std::string& mount, int frames = 40) {
        tls_socket_t socket(tcp::socket(io), nullptr, false);
        auto source = std::make_shared<HTTPSourceSession>(
            std::move(socket), SourceSessionSetup{server.get(), &streaming, mount,
                                                  fmt::format("SOURCE {} HTTP/1.0", mount),
                                                  HeaderMap{{"content-type", "audio/mpeg"}}});
        const auto bytes = mpegFramesFilled(static_cast<std::size_t>(frames),
                                            [](std::size_t i) { return static_cast<uint8_t>(i); });
        source->onAudioData(bytes.data(), bytes.size());
        sources.set(mount, source);
        return source;
    }

    std::shared_ptr<HTTPListenerSession> makeListener(std::shared_ptr<HTTPSourceSession> source,
                                                      uint64_t id) {
        tls_socket_t sock(tcp::socket(io), nullptr, false);
        auto listener = std::make_shared<HTTPListenerSession>(
            std::move(sock),
            ListenerSessionSetup{.request = {.server = server.get(),
                                             .requestLine = "GET /primary?a=1 HTTP/1.1",
                                             .path = "/primary"},
                                 .source = std::move(source),
                                 .queryString = "a=1",
                                 .listenerId = id});
        registry.addListener(listener);
        return listener;
    }

    void configureRemoveHook(const std::string& mount, const std::string& url) {
        auto mountConfig = std::make_shared<MountConfig>();
        mountConfig->name = mount;
        mountConfig->setListenerRemoveUrl(url);
        // Before any session of the mount reads the configuration.
        config->mounts[mount] = mountConfig;
    }

    asio::io_context io;
    std::shared_ptr<ServerConfig> config = std::make_shared<ServerConfig>();
    StreamingServices streaming{config};
    SourceSessionMap& sources = streaming.sources();
    ListenerRegistry& registry = streaming.listeners();
    std::shared_ptr<HTTPStreamingServer> server;
};

}  // namespace

// A move runs on each listener's strand: the registry only asks. Listeners register again
// under the target's mount; a listener that closed meanwhile stays out.
TEST_F(ListenerFailoverTest, MovedListenersRegisterUnderTheTargetMount) {
    auto primary = makeSource("/fo-primary");
    auto fallback = makeSource("/fo-fallback");
    auto moving = makeListener(primary, 1);
    auto staying = makeListener(primary, 2);
    auto closing = makeListener(primary, 3);
    ASSERT_EQ(registry.listenerCount("/fo-primary"), 3u);

    registry.moveListeners("/fo-primary", fallback);
    // Nothing moved yet: the switches are posted, not run under the registry's lock.
    EXPECT_EQ(moving->source(), primary);
    EXPECT_EQ(registry.listenerCount("/fo-primary"), 3u);
    closing->close();
    io.poll();

    EXPECT_EQ(moving->source(), fallback);
    EXPECT_EQ(staying->source(), fallback);
    EXPECT_EQ(registry.listenerCount("/fo-primary"), 0u);
    EXPECT_EQ(registry.listenerCount("/fo-fallback"), 2u);
    EXPECT_EQ(registry.findListener(3), nullptr);
    EXPECT_EQ(registry.findListenerSource("/fo-fallback"), fallback);
}

// A listener on a ring without a frame to finish (no content type to follow frames by, bytes
// that are not audio, or nothing to read at all) still switches: at once, with an error logged
// since the frame it was in may be cut.
TEST_F(ListenerFailoverTest, MoveWithoutAFrameToFinishSwitchesAtOnce) {
    for (size_t written : {size_t{20000}, size_t{0}}) {
        SCOPED_TRACE(written);
        LogCapture log;
        const std::string mount = fmt::format("/fo-junk-{}", written);
        const std::string fallbackMount = fmt::format("/fo-junk-{}-fallback", written);
        tls_socket_t socket(tcp::socket(io), nullptr, false);
        auto junk = std::make_shared<HTTPSourceSession>(
            std::move(socket),
            SourceSessionSetup{
                server.get(), &streaming, mount, fmt::format("SOURCE {} HTTP/1.0", mount), {}});
        const std::vector<uint8_t> bytes(written, 0x11);
        junk->onAudioData(bytes.data(), bytes.size());
        auto fallback = makeSource(fallbackMount);
        auto listener = makeListener(junk, 7);
        listener->moveToSource(fallback);
        io.restart();
        io.poll();
        EXPECT_EQ(listener->source(), fallback);
        EXPECT_EQ(registry.listenerCount(fallbackMount), 1u);
        EXPECT_TRUE(
            log.contains("[error] Insufficient buffered audio to complete the frame during "
                         "failover. A glitch may be heard."));
        listener->close();
    }
}

// At the end of the process every source and listener is closed and let go of while the
// servers and io_contexts still exist: a session that a pending handler keeps alive has
// nothing left to do when the context's shut-down destroys that handler.
TEST_F(ListenerFailoverTest, ShutDownClosesEverySessionAndLetsGo) {
    auto source = makeSource("/fo-end");
    auto other = makeSource("/fo-end-other");
    auto listener = makeListener(source, 11);
    streaming.shutDown();
    EXPECT_TRUE(listener->isClosed());
    EXPECT_TRUE(source->isClosed());
    EXPECT_TRUE(other->isClosed());
    EXPECT_EQ(source->state(), SourceState::Stopped);
    EXPECT_EQ(sources.size(), 0u);
    EXPECT_EQ(registry.totalListenerCount(), 0u);
}

// A session destroyed without a close (never registered) still sends listener_remove; the
// destructor path takes no new shared reference to the dying session.
TEST_F(ListenerFailoverTest, DestroyedUnclosedListenerSendsTheWebhook) {
    tcp::acceptor hook(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    configureRemoveHook("/fo-hooked",
                        fmt::format("http://127.0.0.1:{}/remove", hook.local_endpoint().port()));
    auto source = makeSource("/fo-hooked");

    // A connected pair: the listener's end has a local address to report.
    tcp::acceptor peer(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(peer.local_endpoint());
    tcp::socket accepted = peer.accept();
    const uint16_t localPort = accepted.local_endpoint().port();
    {
        tls_socket_t sock(std::move(accepted), nullptr, false);
        auto listener = std::make_shared<HTTPListenerSession>(
            std::move(sock),
            ListenerSessionSetup{.request = {.server = server.get(),
                                             .requestLine = "GET /fo-hooked HTTP/1.1",
                                             .path = "/fo-hooked"},
                                 .source = source,
                                 .listenerId = 99});
        // Destroyed here, never registered, never closed.
    }

    std::string request;
    tcp::socket incoming(io);
    hook.async_accept(incoming, [&](const boost::system::error_code& ec) {
        ASSERT_FALSE(ec);
        auto buffer = std::make_shared<std::array<char, 4096>>();
        std::function<void()> readMore = [&, buffer]() {
            incoming.async_read_some(asio::buffer(*buffer),
                                     [&, buffer](const boost::system::error_code& e, size_t n) {
                                         request.append(buffer->data(), n);
                                         if (!e && request.find("song=") == std::string::npos) {
                                             readMore();
                                         } else {
                                             incoming.close();
                                         }
                                     });
        };
        readMore();
    });
    io.run_for(std::chrono::seconds(10));

    EXPECT_EQ(request.rfind("POST /remove HTTP/1.0\r\n", 0), 0u) << request;
    const std::string body = request.substr(request.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, fmt::format("action=listener%5Fremove&client=99&duration=0"
                                "&ip=127%2E0%2E0%2E1&listener%2Dcount=0&mount=%2Ffo%2Dhooked"
                                "&port={}&server=127%2E0%2E0%2E1&song=",
                                localPort));
}
