/*
 * Waits for SIGTERM or SIGINT with sigwait on a thread of its own and passes each signal to the
 * stored handler, so that a stop runs outside a signal handler. finish() sets finishing_ before
 * sending SIGTERM to that thread, so the woken loop returns instead of calling the handler.
 */
#include "program/StopSignalThread.h"

#include <pthread.h>
#include <signal.h>

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void StopSignalThread::blockStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalThread::~StopSignalThread() {
    finish();
}

void StopSignalThread::start(Handler handler) {
    handler_ = std::move(handler);
    thread_ = std::thread([this] { loop(); });
}

void StopSignalThread::finish() {
    if (!thread_.joinable()) {
        return;
    }
    finishing_.store(true);
    // A signal aimed at this thread wakes its sigwait; the flag tells it to end.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

void StopSignalThread::loop() {
    sigset_t set = stopSignals();
    for (;;) {
        int signal = 0;
        // A failed sigwait is retried rather than ending the loop.
        if (sigwait(&set, &signal) != 0) {
            continue;
        }
        if (finishing_.load()) {
            return;
        }
        handler_(signal);
    }
}
