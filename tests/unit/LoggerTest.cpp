// The logs are process-wide and start once, so every case runs in a child process of its own
// (a "death test" that is expected to exit with status 0) and reports what went wrong on
// standard error.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QueryString.h"
#include "logger/Logger.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs body in a fresh process; body returns an empty string on success, else the failure.
void inChild(const std::function<std::string()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string failure = body();
            if (!failure.empty()) {
                std::fprintf(stderr, "%s\n", failure.c_str());
                std::fflush(stderr);
                std::_Exit(1);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

fs::path freshDirectory(const std::string& name) {
    fs::path dir =
        fs::path(testing::TempDir()) / ("zorvik-log-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void startLogs(const fs::path& dir, uint64_t accessSize = 1 << 20, uint64_t accessFiles = 3) {
    initLogging({.error = {(dir / "error.log").string(), 1 << 20, 3},
                 .access = {(dir / "access.log").string(), accessSize, accessFiles},
                 .playlist = {(dir / "playlist.log").string(), 1 << 20, 3}});
}

std::string expectMatch(const std::string& text, const std::string& pattern) {
    if (!std::regex_search(text, std::regex(pattern))) {
        return "no line matches /" + pattern + "/ in:\n" + text;
    }
    return {};
}

}  // namespace

TEST(Logger, AccessLineFieldsEscapingAndRounding) {
    inChild([] {
        fs::path dir = freshDirectory("access");
        startLogs(dir);
        logAccess({"192.0.2.7", "GET /live HTTP/1.1", 200, 12345, "-", "Agent/1.0", 12.5f});
        logAccess({"192.0.2.7", "GET /a\"b\\c\x01 HTTP/1.1", 404, 0, "http://r/", "UA\nx", 0.4f});
        logAccess({"192.0.2.8", "GET / HTTP/1.0", 200, 1, "-", "-", 2.5f});
        // Braces in a value are text, never a format.
        logAccess({"192.0.2.9", "GET /{} HTTP/1.1", 200, 2, "-", "UA {0} {:x}", 0.0f});
        shutdownLogging();
        std::string log = readFile(dir / "access.log");
        const std::string time = R"(\[\d\d/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/)"
                                 R"(\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])";
        for (const std::string& line : {
                 R"(192\.0\.2\.7 - - )" + time +
                     R"( "GET /live HTTP/1\.1" 200 12345 "-" "Agent/1\.0" 13)",
                 R"(192\.0\.2\.7 - - )" + time +
                     R"( "GET /a\\"b\\\\c\\x01 HTTP/1\.1" 404 0 "http://r/" "UA\\x0ax" 0)",
                 R"(192\.0\.2\.8 - - )" + time + R"( "GET / HTTP/1\.0" 200 1 "-" "-" 3)",
                 R"(192\.0\.2\.9 - - )" + time +
                     R"( "GET /\{\} HTTP/1\.1" 200 2 "-" "UA \{0\} \{:x\}" 0)",
             }) {
            // One whole line of the file.
            std::string failure = expectMatch(log, "(^|\n)" + line + "\n");
            if (!failure.empty()) {
                return failure;
            }
        }
        return std::string();
    });
}

// The front end hides passwords before the line is written; escaping keeps the mask.
TEST(Logger, AccessLineKeepsMaskedPasswordsMasked) {
    inChild([] {
        fs::path dir = freshDirectory("redacted");
        startLogs(dir);
        logAccess({"192.0.2.7", redactPasswordParameters("GET /live?pass=hunter2&x=1 HTTP/1.1"),
                   401, 0, redactPasswordParameters("http://ref.example/?password=swordfish"),
                   "Agent", 0.0f});
        shutdownLogging();
        std::string log = readFile(dir / "access.log");
        if (log.find("hunter2") != std::string::npos ||
            log.find("swordfish") != std::string::npos) {
            return "a password reached the access log:\n" + log;
        }
        return expectMatch(log, R"("GET /live\?pass=\*\*\*&x=1 HTTP/1\.1" 401 0 )"
                                R"("http://ref\.example/\?password=\*\*\*" "Agent" 0)");
    });
}

TEST(Logger, PlaylistLineEscapesTheBar) {
    inChild([] {
        fs::path dir = freshDirectory("playlist");
        startLogs(dir);
        logPlaylist("/live", 3, "Artist | Title");
        shutdownLogging();
        return expectMatch(readFile(dir / "playlist.log"),
                           R"(^\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\|/live\|3\|)"
                           R"(Artist \\\| Title\n$)");
    });
}

TEST(Logger, ErrorLogFileFormConsoleFormAndLevels) {
    inChild([] {
        fs::path dir = freshDirectory("error");
        testing::internal::CaptureStdout();
        startLogs(dir);
        LOG(LogLevel::Info, "hello {}", 42);
        LOG(LogLevel::Warning, "braces {} stay without arguments");
        LOG(LogLevel::Error, "{}: Source connected", "/live");
        LOG(LogLevel::Debug, "level one is never written");
        LOG(static_cast<LogLevel>(6), "nor is level six");
        shutdownLogging();
        std::string console = testing::internal::GetCapturedStdout();
        if (console != "hello 42\nbraces {} stay without arguments\n/live: Source connected\n") {
            return "console shows:\n" + console;
        }
        std::string log = readFile(dir / "error.log");
        const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d\] )";
        std::string failure =
            expectMatch(log, "^" + stamp + R"(\[info\] hello 42\n)" + stamp +
                                 R"(\[warning\] braces \{\} stay without arguments\n)" + stamp +
                                 R"(\[error\] /live: Source connected\n$)");
        return failure;
    });
}

TEST(Logger, EarlyConsoleFormBeforeTheLogsStart) {
    inChild([] {
        testing::internal::CaptureStdout();
        setEarlyConsolePattern();
        LOG(LogLevel::Warning, "early {}", "warning");
        std::string console = testing::internal::GetCapturedStdout();
        return expectMatch(console, R"(^\[\d\d:\d\d:\d\d [+-]\d\d:\d\d\] early warning\n$)");
    });
}

TEST(Logger, AccessLogRotatesAtItsSize) {
    inChild([] {
        fs::path dir = freshDirectory("rotate");
        startLogs(dir, 300, 2);
        for (int i = 0; i < 40; ++i) {
            logAccess({"10.0.0.1", "GET /x HTTP/1.1", 200, i, "-", "-", 1.0f});
        }
        shutdownLogging();
        for (const char* name : {"access.log", "access.1.log", "access.2.log"}) {
            if (!fs::exists(dir / name)) {
                return std::string("missing ") + name;
            }
            if (fs::file_size(dir / name) > 300) {
                return std::string(name) + " is larger than the rotation size";
            }
        }
        if (fs::exists(dir / "access.3.log")) {
            return std::string("more files kept than configured");
        }
        return std::string();
    });
}

// Request threads hand their lines over in batches: more lines than may wait at once, from
// several threads, all reach the file whole and once by the time the log stops.
TEST(Logger, AccessLinesFromManyThreadsAllArriveWhole) {
    inChild([] {
        fs::path dir = freshDirectory("threads");
        startLogs(dir, 64 << 20, 1);
        constexpr int kThreads = 4;
        constexpr int kLines = 6000;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                const std::string agent = "thread-" + std::to_string(t);
                for (int i = 0; i < kLines; ++i) {
                    logAccess({"10.0.0.1", "GET /x HTTP/1.1", 200, i, "-", agent, 0.0f});
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        shutdownLogging();
        std::ifstream in(dir / "access.log");
        const std::regex form(
            R"re(^10\.0\.0\.1 - - \[[^\]]+\] "GET /x HTTP/1\.1" 200 (\d+) "-" "thread-(\d)" 0$)re");
        std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
        std::string line;
        while (std::getline(in, line)) {
            std::smatch match;
            if (!std::regex_match(line, match, form)) {
                return "a line out of form: " + line;
            }
            ++seen[std::stoi(match[2])][std::stoi(match[1])];
        }
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kLines; ++i) {
                if (seen[t][i] != 1) {
                    return "line " + std::to_string(i) + " of thread " + std::to_string(t) +
                           " written " + std::to_string(seen[t][i]) + " times";
                }
            }
        }
        return std::string();
    });
}

TEST(Logger, StartsOnceAndReportsFailures) {
    inChild([] {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // A directory that cannot be created: the set-up fails, console logging goes on.
        startLogs("/proc/zorvik-no-such-dir");
        startLogs(freshDirectory("second"));
        LOG(LogLevel::Info, "still on the console");
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        if (out.find("Log initialization failed: ") != 0) {
            return "stdout: " + out;
        }
        if (out.find("still on the console\n") == std::string::npos) {
            return "stdout: " + out;
        }
        if (err != "Logging already initialized.\n") {
            return "stderr: " + err;
        }
        if (!isLoggingStarted()) {
            return std::string("a failed start still counts as started");
        }
        return std::string();
    });
}

TEST(Logger, MissingLogDirectoryIsReportedAndNotCreated) {
    inChild([] {
        fs::path dir = freshDirectory("parent") / "missing";
        testing::internal::CaptureStdout();
        startLogs(dir);
        LOG(LogLevel::Info, "still on the console");
        std::string out = testing::internal::GetCapturedStdout();
        std::string expected = "Log initialization failed: Failed opening file " +
                               (dir / "error.log").string() +
                               " for writing: No such file or directory\n";
        if (out.rfind(expected, 0) != 0) {
            return "stdout: " + out;
        }
        if (out.find("still on the console\n") == std::string::npos) {
            return "stdout: " + out;
        }
        if (fs::exists(dir)) {
            return "the directory was created: " + dir.string();
        }
        return std::string();
    });
}

TEST(Logger, MessagesAfterShutdownAreDropped) {
    inChild([] {
        fs::path dir = freshDirectory("late");
        startLogs(dir);
        shutdownLogging();
        LOG(LogLevel::Error, "late {}", 1);  // sessions destroyed at exit may still log
        LOG(LogLevel::Error, "late");
        logAccess({"a", "b", 200, 0, "-", "-", 0.0f});
        logPlaylist("/m", 0, "t");
        return std::string();
    });
}

TEST(Logger, DurationRounding) {
    EXPECT_EQ(roundDurationSeconds(12.5f), 13);
    EXPECT_EQ(roundDurationSeconds(0.4f), 0);
    EXPECT_EQ(roundDurationSeconds(0.5f), 1);
    EXPECT_EQ(roundDurationSeconds(-0.5f), -1);
    EXPECT_EQ(roundDurationSeconds(3600.49f), 3600);
}
