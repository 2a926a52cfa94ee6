#pragma once

// The server's log lines go nowhere in a fuzz run: its output is what the fuzzer finds.

#include <memory>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

inline void quietLogging() {
    static const bool done = [] {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(
            "fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
        return true;
    }();
    (void)done;
}
