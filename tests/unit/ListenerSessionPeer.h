#pragma once

// Listener sessions on real loopback connections, run on the test's own io_context: sources
// fed with MP3 frames, listeners whose peer reads (or does not read) what they are sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "MpegFrames.h"
#include "foundation/ServerConfig.h"
#include "frontend/HTTPStreamingServer.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingServices.h"

class ListenerSessionPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_shared<HTTPStreamingServer>(
            io, ListenSocketConfig("127.0.0.1", 0, false), config, nullptr);
    }

    void TearDown() override {
        streaming.shutDown();
        io.restart();
        io.poll();
    }

    std::shared_ptr<HTTPSourceSession> makeSource(const std::string& mount,
                                                  const std::vector<uint8_t>& bytes,
                                                  const std::string& contentType = "audio/mpeg") {
        using tcp = boost::asio::ip::tcp;
        tls_socket_t socket(tcp::socket(io), nullptr, false);
        auto source = std::make_shared<HTTPSourceSession>(
            std::move(socket), SourceSessionSetup{server.get(), &streaming, mount,
                                                  fmt::format("SOURCE {} HTTP/1.0", mount),
                                                  HeaderMap{{"content-type", contentType}}});
        // In pieces, as a connection delivers them.
        for (std::size_t at = 0; at < bytes.size(); at += 4096) {
            source->onAudioData(bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
        }
        streaming.sources().set(mount, source);
        return source;
    }

    std::shared_ptr<HTTPSourceSession> makeSource(const std::string& mount, uint8_t fill) {
        return makeSource(mount, mpegFrames(400, fill));
    }

    // A listener of source on a real connection whose buffers are small, so that a peer that
    // does not read soon leaves a write in flight.
    std::shared_ptr<HTTPListenerSession> connect(std::shared_ptr<HTTPSourceSession> source) {
        namespace asio = boost::asio;
        using tcp = asio::ip::tcp;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client_.open(tcp::v4());
        client_.set_option(asio::socket_base::receive_buffer_size(4096));
        client_.connect(acceptor.local_endpoint());
        tcp::socket accepted = acceptor.accept();
        accepted.set_option(asio::socket_base::send_buffer_size(4096));
        const std::string mount(source->mount());
        auto listener = std::make_shared<HTTPListenerSession>(
            tls_socket_t(std::move(accepted), nullptr, false),
            ListenerSessionSetup{.request = {.server = server.get(),
                                             .requestLine = "GET " + mount + " HTTP/1.1",
                                             .path = mount},
                                 .source = std::move(source),
                                 .listenerId = 1});
        streaming.listeners().addListener(listener);
        listener->start();
        return listener;
    }

    // Runs the handlers for a while without reading anything.
    void runFor(std::chrono::milliseconds time) {
        io.restart();
        io.run_for(time);
    }

    // Reads what the peer was sent until done() holds (or a generous limit passes, or the
    // connection ends).
    bool readUntil(const std::function<bool()>& done) {
        using namespace std::chrono_literals;
        client_.non_blocking(true);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < until) {
            std::array<uint8_t, 65536> part;
            boost::system::error_code ec;
            const std::size_t n = client_.read_some(boost::asio::buffer(part), ec);
            received_.insert(received_.end(), part.begin(), part.begin() + n);
            if (ec && ec != boost::asio::error::would_block) {
                break;
            }
            runFor(10ms);
        }
        return done();
    }

    boost::asio::io_context io;
    std::shared_ptr<ServerConfig> config = std::make_shared<ServerConfig>();
    StreamingServices streaming{config};
    std::shared_ptr<HTTPStreamingServer> server;
    boost::asio::ip::tcp::socket client_{io};
    std::vector<uint8_t> received_;
};
