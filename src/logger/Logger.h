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

// One log file: where it is written and when it rotates.
struct LogFileOptions {
    std::string path{};
    uint64_t maxSize = 0;   // bytes before the file rotates
    uint64_t maxFiles = 0;  // rotated files kept
};

struct LoggingOptions {
    LogFileOptions error{};
    LogFileOptions access{};
    LogFileOptions playlist{};
};

// Starts the error, access and playlist logs. A second call only complains.
void initLogging(const LoggingOptions& options);
// Starts logging to the console alone, as initLogging shows it there, with no log file opened
// or created: what a check of the configuration writes. Counts as the one start of logging.
void initConsoleLogging();

// Sets the console form used before the configuration has started logging.
void setEarlyConsolePattern();

// What the access log says of one request or session. The request line and the referer are
// written as given: the front end hides their passwords first, with the reader that parses
// its queries (redactPasswordParameters).
struct AccessLogEntry {
    const std::string& clientAddress;
    const std::string& requestLine;
    int32_t status = 0;
    int64_t bytesSent = 0;
    const std::string& referer;
    const std::string& userAgent;
    float durationSeconds = 0.0f;
};

// One line of the combined log format with the duration in whole seconds appended.
void logAccess(const AccessLogEntry& entry);

// One line per title change: time|mount|listeners|title (a "|" in the title is escaped).
void logPlaylist(const std::string& mount, int32_t listeners, const std::string& title);

bool isLoggingStarted();

// Flushes and drops every logger; lines written afterwards are lost.
void shutdownLogging();

// Escapes '"', '\' and control bytes of an outside value written into a log line.
std::string escapeLogValue(std::string_view value);
// Formats a duration for the access log: nearest whole second, halves away from zero.
int64_t roundDurationSeconds(float seconds);
