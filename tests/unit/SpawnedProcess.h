#pragma once

// Starting a process from a test. The test programs run threads (workers, pools, the logger),
// and a child forked from them that allocates or takes any lock before exec can hang on a lock
// another thread held at the fork; posix_spawn does the whole start in the child without
// either.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testpeers {

// Where the child's standard output and error go: a descriptor of ours (duplicated onto
// theirs), or a file opened for appending when the descriptor is negative.
struct SpawnOutputs {
    int stdoutFd = -1;
    int stderrFd = -1;
    std::string stderrPath = "/dev/null";  // when stderrFd is negative
};

// Starts argv[0], searched in PATH; the child's standard input stays ours. Throws when the
// process cannot be started (a program not found included).
inline pid_t spawnProcess(const std::vector<std::string>& argv, const SpawnOutputs& outputs) {
    if (argv.empty()) {
        throw std::invalid_argument("spawnProcess: no program named");
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputs.stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputs.stdoutFd, STDOUT_FILENO);
    }
    if (outputs.stderrFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputs.stderrFd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, outputs.stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("could not start " + argv[0]);
    }
    return pid;
}

// A pipe whose two ends close in every child started meanwhile by another thread, so that the
// reader sees the end once the one child that was given the write end ends.
inline void makeChildPipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
}

}  // namespace testpeers
