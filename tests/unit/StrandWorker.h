#pragma once

// An io_context that a worker thread of its own runs, as a server's worker runs it, with a
// strand on it: the test's thread hands steps to the strand and waits for them, and accepts
// connections of peers it makes.

#include <future>
#include <optional>
#include <thread>

#include <boost/asio.hpp>

#include "foundation/AsioTypes.h"

namespace testpeers {

class StrandWorker {
  public:
    StrandWorker() : thread_([this] { io_.run(); }) {}
    ~StrandWorker() { finish(); }
    StrandWorker(const StrandWorker&) = delete;
    StrandWorker& operator=(const StrandWorker&) = delete;

    boost::asio::io_context& io() { return io_; }
    strand_t& strand() { return strand_; }

    // Runs f on the strand and waits until it has run.
    template <typename F>
    void onStrand(F f) {
        std::promise<void> done;
        boost::asio::post(strand_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    // The server's end of a connection on 127.0.0.1 that connectPeer(port) opens.
    template <typename ConnectPeer>
    boost::asio::ip::tcp::socket accept(ConnectPeer connectPeer) {
        boost::asio::ip::tcp::acceptor acceptor(io_,
                                                {boost::asio::ip::make_address("127.0.0.1"), 0});
        connectPeer(acceptor.local_endpoint().port());
        boost::asio::ip::tcp::socket accepted(io_);
        acceptor.accept(accepted);
        return accepted;
    }

    // Lets the context end once nothing is left to do, and waits for the thread.
    void finish() {
        work_.reset();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        io_.get_executor()};
    strand_t strand_{boost::asio::make_strand(io_)};
    std::thread thread_;
};

}  // namespace testpeers
