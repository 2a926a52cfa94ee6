#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

namespace testpeers {

// Runs the context's handlers until done() holds or the (generous) limit passes; returns
// done(). Waits for events, not for a fixed time.
template <typename Done>
bool runUntil(boost::asio::io_context& context, Done done,
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
        context.restart();
        context.run_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace testpeers
