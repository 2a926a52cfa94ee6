#pragma once

// Collects what the code under test logs, for assertions on warnings and errors.
//
// The first use marks logging as started by a set-up that cannot open its file (so the
// configuration reader does not start the real logs) and makes a synchronous in-memory
// logger the default one.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "logger/Logger.h"

class LogCapture {
  public:
    LogCapture() : skip_(sink().count()) {}

    // Lines logged since this capture was made, as "[level] message".
    std::vector<std::string> lines() const { return sink().linesFrom(skip_); }

    bool contains(const std::string& line) const {
        for (const auto& l : lines()) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }

  private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
      public:
        size_t count() {
            std::lock_guard lock(mutex_);
            return lines_.size();
        }
        std::vector<std::string> linesFrom(size_t first) {
            std::lock_guard lock(mutex_);
            return std::vector<std::string>(lines_.begin() + static_cast<long>(first),
                                            lines_.end());
        }

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "[" + string
            // where this is inlined.
            const auto level = spdlog::level::to_string_view(msg.level);
            std::string line = "[";
            line.append(level.data(), level.size());
            line += "] ";
            line.append(msg.payload.data(), msg.payload.size());
            lines_.push_back(std::move(line));
        }
        void flush_() override {}

      private:
        std::vector<std::string> lines_;
    };

    static Sink& sink() {
        static std::shared_ptr<Sink> shared = [] {
            initLogging({.error = {"/proc/zorvik-no-such-dir/e.log", 1024, 1},
                         .access = {"/proc/zorvik-no-such-dir/a.log", 1024, 1},
                         .playlist = {"/proc/zorvik-no-such-dir/p.log", 1024, 1}});
            auto s = std::make_shared<Sink>();
            spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", s));
            return s;
        }();
        return *shared;
    }

    size_t skip_;
};
