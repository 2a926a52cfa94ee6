#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "foundation/ServerConfig.h"
#include "frontend/FrontendHandlers.h"
#include "frontend/HTTPStreamingServer.h"
#include "frontend/RequestHandlerTable.h"

// Deadlines short enough that the tests waiting for them end soon, and long enough that every
// other exchange of these tests (a head sent byte by byte, a TLS handshake) ends well before
// them on a fully loaded machine running a sanitizer build; set before the first use.
inline const bool kShortTimeoutsSet = [] {
    setenv("ZORVIK_REQUEST_TIMEOUT_MS", "3000", 1);
    setenv("ZORVIK_HANDSHAKE_TIMEOUT_MS", "3000", 1);
    setenv("ZORVIK_INACTIVITY_TIMEOUT_MS", "3000", 1);
    setenv("ZORVIK_TEMPLATE_DIR", ZORVIK_SOURCE_DIR "/templates", 1);
    return true;
}();

// The front end's own handlers (OPTIONS, favicon, playlists).
inline std::shared_ptr<RequestHandlerTable> frontendHandlers() {
    auto table = std::make_shared<RequestHandlerTable>();
    registerFrontendHandlers(*table);
    return table;
}

// A front-end server on 127.0.0.1 (free port) running on its own thread.
class TestServer {
  public:
    explicit TestServer(
        bool tls = false, int workers = 1,
        std::shared_ptr<const RequestHandlerTable> handlers = frontendHandlers(),
        std::shared_ptr<const ServerConfig> config = std::make_shared<ServerConfig>()) {
        // The workers of a process share one listening socket.
        ListenSocketConfig listen("127.0.0.1", 0, tls);
        auto listener = HTTPStreamingServer::openListener(io_, listen);
        port_ = listener.local_endpoint().port();
        listen.port = port_;
        first_ = std::make_shared<HTTPStreamingServer>(
            io_, listen, ServerSetup{.config = config, .handlers = handlers}, listener);
        first_->startAccept();
        for (int i = 1; i < workers; ++i) {
            auto extra = std::make_shared<HTTPStreamingServer>(
                io_, listen, ServerSetup{.config = config, .handlers = handlers}, listener);
            extra->startAccept();
            extra_.push_back(extra);
        }
        work_.emplace(io_.get_executor());
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    uint16_t port() const { return port_; }
    HTTPStreamingServer& server() { return *first_; }
    boost::asio::io_context& io() { return io_; }

  private:
    boost::asio::io_context io_;
    std::shared_ptr<HTTPStreamingServer> first_;
    std::vector<std::shared_ptr<HTTPStreamingServer>> extra_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
    uint16_t port_ = 0;
};

// A blocking raw client socket with read timeouts.
class RawClient {
  public:
    explicit RawClient(uint16_t port) : socket_(io_) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }
    void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    // Sends unless the peer has already closed (a reset or broken pipe); returns false then.
    bool sendIfOpen(const std::string& bytes) {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
        if (ec) {
            closed_ = true;
        }
        return !ec;
    }
    // Reads until `done` holds for what arrived, the peer closes, or the (generous) timeout
    // passes.
    template <typename Pred>
    std::string readUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!done(received_) && !closed_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                reset_ = n < 0 && errno == ECONNRESET;
                break;
            }
            received_.append(buf, static_cast<size_t>(n));
        }
        return received_;
    }
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return readUntil([](const std::string&) { return false; }, timeout);
    }
    // Reads until `count` complete replies (head + Content-Length body) arrived.
    std::string readReplies(int count) {
        return readUntil([count](const std::string& s) { return countReplies(s) >= count; });
    }
    bool closedByPeer() const { return closed_; }
    // The peer ended the connection with a reset (not an orderly end).
    bool resetByPeer() const { return reset_; }
    std::string& received() { return received_; }

    static int countReplies(const std::string& s) {
        int n = 0;
        size_t pos = 0;
        while (true) {
            size_t headEnd = s.find("\r\n\r\n", pos);
            if (headEnd == std::string::npos) {
                return n;
            }
            size_t len = 0;
            size_t cl = s.find("Content-Length: ", pos);
            if (cl != std::string::npos && cl < headEnd) {
                len = std::stoul(s.substr(cl + 16));
            }
            if (s.size() < headEnd + 4 + len) {
                return n;
            }
            pos = headEnd + 4 + len;
            ++n;
        }
    }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string received_;
    bool closed_ = false;
    bool reset_ = false;
};

// Replaces the Date/Expires values, which change every second.
inline std::string maskDates(std::string text) {
    for (const char* name : {"Date: ", "Expires: "}) {
        size_t pos = 0;
        while ((pos = text.find(name, pos)) != std::string::npos) {
            size_t start = pos + std::strlen(name);
            size_t end = text.find("\r\n", start);
            text.replace(start, end - start, "<date>");
            pos = start;
        }
    }
    return text;
}
