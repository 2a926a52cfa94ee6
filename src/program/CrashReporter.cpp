#include "program/CrashReporter.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

char lastError[256] = "";
// The handler must not allocate: its texts are prepared at install time.
char banner[256] = "";
size_t bannerLength = 0;
// A stack overflow leaves no room on the faulting stack, so the handler runs on its own.
alignas(16) char alternateStack[64 * 1024];

void writeAll(const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, length);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void onFatalSignal(int signal) {
    char number[16];
    size_t length = 0;
    int value = signal;
    do {
        number[sizeof number - 1 - length++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && length < sizeof number - 1);
    writeAll(banner, bannerLength);
    writeAll(number + sizeof number - length, length);
    writeAll("\n", 1);
    void* frames[128];
    int count = backtrace(frames, 128);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    // The disposition was reset on entry: the signal now ends the process as usual.
    ::raise(signal);
}

void setError(const char* what) {
    std::strncpy(lastError, what, sizeof lastError - 1);
    lastError[sizeof lastError - 1] = '\0';
}

}  // namespace

namespace CrashReporter {

int install(const std::string& applicationName, const std::string& version,
            const std::string& subject) {
    (void)subject;
    std::string text = "\n" + applicationName + " " + version + " crashed: fatal signal ";
    std::strncpy(banner, text.c_str(), sizeof banner - 1);
    bannerLength = std::strlen(banner);

    // The first backtrace() loads the unwinder; do it now, not inside the handler.
    void* frames[1];
    backtrace(frames, 1);

    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    if (sigaltstack(&stack, nullptr) != 0) {
        setError(std::strerror(errno));
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    for (int signal : kFatalSignals) {
        if (sigaction(signal, &action, nullptr) != 0) {
            setError(std::strerror(errno));
            return 1;
        }
    }
    return 0;
}

void lastErrorMessage(char* buffer, size_t size) {
    if (size == 0) {
        return;
    }
    std::strncpy(buffer, lastError, size - 1);
    buffer[size - 1] = '\0';
}

int uninstall() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) {
        sigaction(signal, &action, nullptr);
    }
    return 0;
}

}  // namespace CrashReporter
