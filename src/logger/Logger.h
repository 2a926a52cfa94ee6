#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// Severity of an error-log line, by the numbers the log has always used. Debug lines are never
// written; neither is any value outside Info..Critical.
enum class LogLevel : int32_t {
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
};

namespace vemo::detail {
// Hands a finished message to the default logger; levels other than Info..Critical are dropped.
void logMessage(LogLevel level, std::string_view message);
bool levelEnabled(LogLevel level);
// A message whose arguments do not format is reported on standard error, never raised.
void reportFormatError(const char* what);
}  // namespace vemo::detail

// Without arguments the text is written as it is (braces are not interpreted).
inline void LOG(LogLevel level, std::string_view message) {
    vemo::detail::logMessage(level, message);
}

template <typename Arg, typename... Args>
void LOG(LogLevel level, fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args) {
    if (!vemo::detail::levelEnabled(level)) {
        return;
    }
    std::string message;
    try {
        message = fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        vemo::detail::reportFormatError(e.what());
        return;
    }
    vemo::detail::logMessage(level, message);
}

// Starts the error, access and playlist logs. A second call only complains.
void initLogging(const std::string& errorLogPath, const std::string& accessLogPath,
                 const std::string& playlistLogPath, uint64_t errorMaxSize, uint64_t errorMaxFiles,
                 uint64_t accessMaxSize, uint64_t accessMaxFiles, uint64_t playlistMaxSize,
                 uint64_t playlistMaxFiles);

// Sets the console form used before the configuration has started logging.
void setEarlyConsolePattern();

// One line of the combined log format with the duration in whole seconds appended.
void logAccess(const std::string& clientAddress, const std::string& requestLine, int32_t status,
               int64_t bytesSent, const std::string& referer, const std::string& userAgent,
               float durationSeconds);

// One line per title change: time|mount|listeners|title (a "|" in the title is escaped).
void logPlaylist(const std::string& mount, int32_t listeners, const std::string& title);

bool isLoggingStarted();

// Flushes and drops every logger; lines written afterwards are lost.
void shutdownLogging();

// Escapes '"', '\' and control bytes of an outside value written into a log line.
std::string escapeLogValue(std::string_view value);
// Formats a duration for the access log: nearest whole second, halves away from zero.
int64_t roundDurationSeconds(float seconds);
