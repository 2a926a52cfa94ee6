#include "program/PromptTerminal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace {

// Where the prompt is: none; begun but the terminal as it was (not yet in the foreground,
// stopped, or continued in the background); holding the terminal (no echo).
enum PromptState : int { kIdle = 0, kReleased = 1, kHeld = 2 };
// Read in signal handlers, on whichever thread the signal lands.
std::atomic<int> state{kIdle};
static_assert(std::atomic<int>::is_always_lock_free);
// Written before `state` leaves kIdle (published by its release store) and not changed while
// the prompt lasts.
termios entrySettings{};
termios promptSettings{};

// They end the process by default.
constexpr std::array kEndingSignals = {SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                                       SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
// They stop it by default.
constexpr std::array kStopSignals = {SIGTSTP, SIGTTIN, SIGTTOU};

// How each signal was handled before the prompt, to be put back at its end; only the prompt's
// thread touches these.
struct Replaced {
    int signal = 0;
    struct sigaction before {};
};
std::array<Replaced, kEndingSignals.size() + kStopSignals.size()> replaced;
std::size_t replacedCount = 0;

bool inForeground() {
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

void setTerminal(const termios& settings) {
    tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

// Takes the terminal for the prompt, when the process is in the foreground: a process in the
// background may not set it (and the shell has it). Set first, then marked: whoever ends the
// prompt meanwhile finds it marked and gives it back, or is seen here to have ended it.
void hold() {
    if (state.load(std::memory_order_acquire) == kIdle || !inForeground()) {
        return;
    }
    setTerminal(promptSettings);
    int released = kReleased;
    if (!state.compare_exchange_strong(released, kHeld) && released == kIdle) {
        setTerminal(entrySettings);
    }
}

// Sends the signal to this thread with its default action, which is carried out at once: the
// process stops here until it is continued. A process group without a shell to continue it
// (orphaned) is not stopped: the signal is discarded.
void stopAsByDefault(int signal) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    struct sigaction ours {};
    sigaction(signal, &byDefault, &ours);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigset_t mask;
    pthread_sigmask(SIG_UNBLOCK, &only, &mask);
    raise(signal);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(signal, &ours, nullptr);
}

void onEndingSignal(int signal) {
    const int savedErrno = errno;
    PromptTerminal::putBack();
    // Blocked while this handler runs: delivered, with its default action, once it returns.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
    raise(signal);
    errno = savedErrno;
}

void onStopSignal(int signal) {
    const int savedErrno = errno;
    int held = kHeld;
    state.compare_exchange_strong(held, kReleased);
    PromptTerminal::putBack();
    stopAsByDefault(signal);
    hold();
    errno = savedErrno;
}

void install(int signal, void (*handler)(int)) {
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) {
        return;  // ignored by whoever started us: it stays so
    }
    struct sigaction action {};
    action.sa_handler = handler;
    // No SA_RESTART: a read of the prompt's keys that a signal interrupts ends (EINTR) and the
    // prompt reads again. A restarted read would also hold back a handler that ThreadSanitizer
    // defers to the next call it intercepts, until a key came.
    action.sa_flags = 0;
    // One handler at a time: a stop does not break into the end of the process.
    sigemptyset(&action.sa_mask);
    for (int other : kEndingSignals) {
        sigaddset(&action.sa_mask, other);
    }
    for (int other : kStopSignals) {
        sigaddset(&action.sa_mask, other);
    }
    if (sigaction(signal, &action, nullptr) == 0) {
        replaced[replacedCount++] = {signal, before};
    }
}

}  // namespace

namespace PromptTerminal {

std::optional<termios> begin() {
    termios entry{};
    if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &entry) != 0) {
        return std::nullopt;
    }
    entrySettings = entry;
    promptSettings = entry;
    promptSettings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    promptSettings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR);
    promptSettings.c_cc[VMIN] = 1;
    promptSettings.c_cc[VTIME] = 0;
    state.store(kReleased, std::memory_order_release);
    // Caught before the terminal is taken, so that none of them leaves it taken.
    for (int signal : kEndingSignals) {
        install(signal, onEndingSignal);
    }
    for (int signal : kStopSignals) {
        install(signal, onStopSignal);
    }
    hold();
    return entry;
}

void end() {
    if (state.exchange(kIdle, std::memory_order_acq_rel) != kIdle && inForeground()) {
        setTerminal(entrySettings);
    }
    for (std::size_t i = 0; i < replacedCount; ++i) {
        sigaction(replaced[i].signal, &replaced[i].before, nullptr);
    }
    replacedCount = 0;
}

void putBack() {
    if (state.load(std::memory_order_acquire) != kIdle && inForeground()) {
        setTerminal(entrySettings);
    }
}

}  // namespace PromptTerminal
