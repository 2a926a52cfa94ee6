#include "logger/Logger.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>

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
        auto accessLogger = spdlog::rotating_logger_mt<
            spdlog::async_factory_impl<spdlog::async_overflow_policy::block>>(
            "access_logger", options.access.path, options.access.maxSize, options.access.maxFiles);
        accessLogger->set_pattern("%v");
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
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

int64_t roundDurationSeconds(float seconds) {
    if (!std::isfinite(seconds)) {
        return 0;
    }
    return static_cast<int64_t>(std::llround(static_cast<double>(seconds)));
}

void logAccess(const AccessLogEntry& entry) {
    std::string when = localTimeText();
    auto logger = spdlog::get("access_logger");
    if (!logger) {
        return;
    }
    logger->info("{} - - [{}] \"{}\" {} {} \"{}\" \"{}\" {}", escapeLogValue(entry.clientAddress),
                 when, escapeLogValue(entry.requestLine), entry.status, entry.bytesSent,
                 escapeLogValue(entry.referer), escapeLogValue(entry.userAgent),
                 roundDurationSeconds(entry.durationSeconds));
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
    spdlog::shutdown();
}
