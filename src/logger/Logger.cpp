#include "logger/Logger.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace {

std::atomic<bool> loggingStarted{false};

// The logging library creates a missing directory on its way to a log file. A log directory
// that does not exist is a setting to fix (a typo would create directories wherever it
// points), so it fails the way a file that cannot be opened fails in the library.
void requireLogDirectory(const std::string& logPath) {
    std::filesystem::path directory = std::filesystem::path(logPath).parent_path();
    std::error_code ec;
    if (directory.empty() || std::filesystem::is_directory(directory, ec)) {
        return;
    }
    int error = std::filesystem::exists(directory, ec) ? ENOTDIR : ENOENT;
    throw spdlog::spdlog_ex("Failed opening file " + logPath + " for writing", error);
}

spdlog::level::level_enum toLibraryLevel(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Warning:
            return spdlog::level::warn;
        case LogLevel::Error:
            return spdlog::level::err;
        default:
            return spdlog::level::critical;
    }
}

int sourceLine(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return 281;
        case LogLevel::Warning:
            return 279;
        case LogLevel::Error:
            return 280;
        default:
            return 282;
    }
}

std::string localTimeText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    size_t n = std::strftime(buffer, sizeof buffer, "%d/%b/%Y:%H:%M:%S %z", &local);
    return std::string(buffer, n);
}

// The console as the started logs show it: the bare message.
std::shared_ptr<spdlog::sinks::sink> makeConsoleSink() {
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_pattern("%v");
    console->set_level(spdlog::level::info);
    return console;
}

// Logging is started once, also when the start fails; a second start only complains.
bool claimLoggingStart() {
    if (loggingStarted.exchange(true)) {
        std::cerr << "Logging already initialized." << std::endl;
        return false;
    }
    return true;
}

// localTimeText for the access log, which writes a line per request: the text of a second is
// made once per thread (the conversion takes a process-wide lock).
std::string_view accessTimeText() {
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        text = localTimeText();
        second = now;
    }
    return text;
}

// Appends value to out as escapeLogValue writes it.
void appendEscaped(std::string& out, std::string_view value) {
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

// The access log's lines reach its file from a thread of their own, in batches. A request's
// thread adds its finished line to the batch under a short lock and wakes the writer only when
// the batch was empty; the writer lets the batch fill for kAccessBatchDelay, then writes it and
// flushes the file. Handing every line over on its own woke a thread (a futex call and a
// thread switch) for every request, which cost more than the line itself.
//
// At most kAccessLinesWaiting lines wait: a request's thread that finds the batch full waits
// until the writer takes it, as it waited for room in the logging library's queue before.
//
// Threads: mutex_ guards everything but running_, which lets a line be dropped without taking
// the lock when the log has not started or has stopped.
class AccessLogWriter {
  public:
    static constexpr std::chrono::milliseconds kAccessBatchDelay{100};
    static constexpr std::size_t kAccessLinesWaiting = 10000;

    void start(std::shared_ptr<spdlog::logger> logger) {
        std::lock_guard lock(mutex_);
        logger_ = std::move(logger);
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
        running_.store(true);
    }

    // Writes the lines waiting and ends the thread; lines added afterwards are dropped.
    void stop() {
        std::unique_lock lock(mutex_);
        running_.store(false);
        if (!thread_.joinable()) {
            return;
        }
        stopping_ = true;
        wake_.notify_one();
        room_.notify_all();
        lock.unlock();
        thread_.join();
        lock.lock();
        logger_.reset();
    }

    bool running() const { return running_.load(std::memory_order_relaxed); }

    void add(std::string line) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return stopping_ || batch_.size() < kAccessLinesWaiting; });
        if (stopping_ || !logger_) {
            return;
        }
        batch_.push_back(std::move(line));
        if (batch_.size() == 1 || batch_.size() == kAccessLinesWaiting) {
            wake_.notify_one();
        }
    }

  private:
    void run() {
        std::vector<std::string> lines;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !batch_.empty(); });
            wake_.wait_for(lock, kAccessBatchDelay,
                           [this] { return stopping_ || batch_.size() >= kAccessLinesWaiting; });
            lines.swap(batch_);
            room_.notify_all();
            const bool last = stopping_;
            std::shared_ptr<spdlog::logger> logger = logger_;
            lock.unlock();
            for (const std::string& line : lines) {
                // As it stands: the line is never read as a format.
                logger->log(spdlog::source_loc{}, spdlog::level::info,
                            spdlog::string_view_t(line.data(), line.size()));
            }
            if (!lines.empty()) {
                logger->flush();
            }
            lines.clear();
            lock.lock();
            if (last && batch_.empty()) {
                return;
            }
        }
    }

    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable wake_;  // the writer: a batch began or filled up, or the log stops
    std::condition_variable room_;  // request threads: the batch was taken
    std::vector<std::string> batch_;
    bool stopping_ = false;
    std::shared_ptr<spdlog::logger> logger_;
    std::thread thread_;
};

// Never destroyed: requests may still end while the process exits.
AccessLogWriter& accessLogWriter() {
    static AccessLogWriter* const writer = new AccessLogWriter;
    return *writer;
}

bool isWritten(LogLevel level) {
    return level >= LogLevel::Info && level <= LogLevel::Critical;
}

}  // namespace

namespace vemo::detail {

bool levelEnabled(LogLevel level) {
    if (!isWritten(level)) {
        return false;
    }
    // After the shutdown at exit there is no default logger; late messages are dropped.
    spdlog::logger* logger = spdlog::default_logger_raw();
    return logger != nullptr && logger->should_log(toLibraryLevel(level));
}

void logMessage(LogLevel level, std::string_view message) {
    if (!isWritten(level)) {
        return;
    }
    spdlog::logger* logger = spdlog::default_logger_raw();
    if (logger == nullptr || !logger->should_log(toLibraryLevel(level))) {
        return;
    }
    logger->log(spdlog::source_loc{"src/logger", sourceLine(level), "LOG"}, toLibraryLevel(level),
                message);
}

void reportFormatError(const char* what) {
    std::fprintf(stderr, "[*** LOG ERROR ***] %s\n", what);
}

}  // namespace vemo::detail

bool isLoggingStarted() {
    return loggingStarted.load();
}

void setEarlyConsolePattern() {
    spdlog::set_pattern("[%H:%M:%S %z] %v", spdlog::pattern_time_type::local);
}

void initLogging(const LoggingOptions& options) {
    if (!claimLoggingStart()) {
        return;
    }
    try {
        spdlog::init_thread_pool(10000, 1);
        auto console = makeConsoleSink();
        requireLogDirectory(options.error.path);
        auto errorFile = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            options.error.path, options.error.maxSize, options.error.maxFiles);
        auto errorLogger = std::make_shared<spdlog::async_logger>(
            "error_logger", spdlog::sinks_init_list{console, errorFile}, spdlog::thread_pool(),
            spdlog::async_overflow_policy::overrun_oldest);
        spdlog::set_default_logger(errorLogger);
        errorLogger->set_level(spdlog::level::info);
        errorFile->set_pattern("[%Y-%m-%d %T.%e %z] [%l] %v");
        errorLogger->flush_on(spdlog::level::info);

        requireLogDirectory(options.access.path);
        // Written only by the access log's own writer thread, never by a request's thread.
        auto accessLogger = spdlog::rotating_logger_mt(
            "access_logger", options.access.path, options.access.maxSize, options.access.maxFiles);
        accessLogger->set_pattern("%v");
        accessLogWriter().start(accessLogger);
        spdlog::flush_every(std::chrono::seconds(5));
        requireLogDirectory(options.playlist.path);
        auto playlistLogger = spdlog::rotating_logger_mt<
            spdlog::async_factory_impl<spdlog::async_overflow_policy::block>>(
            "playlist_logger", options.playlist.path, options.playlist.maxSize,
            options.playlist.maxFiles);
        playlistLogger->set_pattern("%v");
    } catch (const spdlog::spdlog_ex& e) {
        std::cout << "Log initialization failed: " << e.what() << std::endl;
    }
}

void initConsoleLogging() {
    if (!claimLoggingStart()) {
        return;
    }
    // Synchronous: a check writes a few lines and ends.
    auto logger = std::make_shared<spdlog::logger>("error_logger", makeConsoleSink());
    spdlog::set_default_logger(logger);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
}

std::string escapeLogValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    appendEscaped(out, value);
    return out;
}

int64_t roundDurationSeconds(float seconds) {
    if (!std::isfinite(seconds)) {
        return 0;
    }
    return static_cast<int64_t>(std::llround(static_cast<double>(seconds)));
}

void logAccess(const AccessLogEntry& entry) {
    AccessLogWriter& writer = accessLogWriter();
    if (!writer.running()) {
        return;
    }
    // {address} - - [{time}] "{request line}" {status} {bytes} "{referer}" "{user agent}"
    // {seconds}, built in one string.
    std::string line;
    line.reserve(96 + entry.clientAddress.size() + entry.requestLine.size() + entry.referer.size() +
                 entry.userAgent.size());
    appendEscaped(line, entry.clientAddress);
    line += " - - [";
    line += accessTimeText();
    line += "] \"";
    appendEscaped(line, entry.requestLine);
    fmt::format_to(std::back_inserter(line), "\" {} {} \"", entry.status, entry.bytesSent);
    appendEscaped(line, entry.referer);
    line += "\" \"";
    appendEscaped(line, entry.userAgent);
    fmt::format_to(std::back_inserter(line), "\" {}", roundDurationSeconds(entry.durationSeconds));
    writer.add(std::move(line));
}

void logPlaylist(const std::string& mount, int32_t listeners, const std::string& title) {
    std::string when = localTimeText();
    // Backslashes are escaped first, so "\|" always means a bar that was in the title.
    std::string escaped;
    for (char c : escapeLogValue(title)) {
        if (c == '|') {
            escaped += "\\|";
        } else {
            escaped.push_back(c);
        }
    }
    auto logger = spdlog::get("playlist_logger");
    if (!logger) {
        return;
    }
    logger->info("{}|{}|{}|{}", when, escapeLogValue(mount), listeners, escaped);
}

void shutdownLogging() {
    accessLogWriter().stop();
    spdlog::shutdown();
}
