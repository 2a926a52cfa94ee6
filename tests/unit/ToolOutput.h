#pragma once

// Runs a command-line tool (xmllint, jq, ...) to its end and collects what it printed.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "SpawnedProcess.h"

struct ToolOutput {
    int exitStatus = -1;  // -1 when it did not exit normally
    std::string text;     // standard output and standard error, as they came
};

// argv[0] is searched in PATH; no shell is involved, so arguments need no quoting.
inline ToolOutput runTool(const std::vector<std::string>& argv) {
    int out[2];
    testpeers::makeChildPipe(out);
    pid_t pid = -1;
    try {
        pid = testpeers::spawnProcess(argv, {.stdoutFd = out[1], .stderrFd = out[1]});
    } catch (...) {
        close(out[0]);
        close(out[1]);
        throw;
    }
    close(out[1]);
    ToolOutput result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            result.text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// What a tool printed for one query (xmllint --xpath, jq -r), without trailing line feeds and
// spaces; a run that fails fails the test.
inline std::string queryTool(const std::vector<std::string>& argv) {
    ToolOutput out = runTool(argv);
    EXPECT_EQ(out.exitStatus, 0) << argv[argv.size() - 2] << " on " << argv.back() << ": "
                                 << out.text;
    while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == ' ')) {
        out.text.pop_back();
    }
    return out.text;
}

inline std::string xpath(const std::string& file, const std::string& expression) {
    return queryTool({"xmllint", "--xpath", expression, file});
}
