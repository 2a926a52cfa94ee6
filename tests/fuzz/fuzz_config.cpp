// The configuration reader with any file: it reads it or reports a std::exception (what
// start-up turns into exit status 1), never crashes. Logging counts as started beforehand, on
// paths that cannot be opened, so no log file is ever written.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "QuietLog.h"
#include "foundation/ServerConfig.h"
#include "logger/Logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        initLogging({.error = {"/proc/zorvik-fuzz/e.log", 1024, 1},
                     .access = {"/proc/zorvik-fuzz/a.log", 1024, 1},
                     .playlist = {"/proc/zorvik-fuzz/p.log", 1024, 1}});
        quietLogging();
        std::cerr.rdbuf(nullptr);
        return true;
    }();
    (void)quiet;
    const int fd = memfd_create("zorvik-fuzz-config", 0);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            std::perror("write");
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    ServerConfig config;
    try {
        config.load("/proc/self/fd/" + std::to_string(fd));
    } catch (const std::exception&) {
    }
    close(fd);
    return 0;
}
