#include "foundation/MemoryReturn.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// A burst of releases has ended when none came for this long.
constexpr std::chrono::seconds kQuiet{1};
// While releases go on without a pause, what they freed goes back at least this often.
constexpr std::chrono::seconds kLongestWait{10};

// The thread that hands free pages back. It sleeps until a release comes, waits until releases
// pause for kQuiet (or for kLongestWait at most), then trims all heaps once.
//
// Threads: pending_ (a return is due) and recent_ (a release came since the returning thread
// last looked) are set by releasing threads and cleared by the returning thread; mutex_ guards
// started_ and the wake-up, so that a release is never missed between the returning thread's
// check and its wait.
class MemoryReturner {
  public:
    void noteRelease() {
        // The plain loads first keep the flags' cache line shared while they stay set.
        if (!recent_.load(std::memory_order_relaxed)) {
            recent_.store(true, std::memory_order_relaxed);
        }
        // A return is already due: it covers this release too.
        if (pending_.load(std::memory_order_relaxed) ||
            pending_.exchange(true, std::memory_order_relaxed)) {
            return;
        }
        std::lock_guard lock(mutex_);
        if (!started_) {
            // Runs for the rest of the process: it touches only this object, which is never
            // destroyed, and the allocator.
            try {
                std::thread([this] { run(); }).detach();
                started_ = true;
            } catch (const std::system_error&) {
                // No thread to be had now (callers are destructors, which must not throw):
                // the next release tries again.
                pending_.store(false, std::memory_order_relaxed);
                return;
            }
        }
        wake_.notify_one();
    }

  private:
    void run() {
        // Started by whichever thread released first, whose processor affinity it inherited:
        // it may run wherever the process's main thread may.
        cpu_set_t processors;
        if (sched_getaffinity(getpid(), sizeof processors, &processors) == 0) {
            pthread_setaffinity_np(pthread_self(), sizeof processors, &processors);
        }
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return pending_.load(std::memory_order_relaxed); });
            lock.unlock();
            const auto longest = std::chrono::steady_clock::now() + kLongestWait;
            do {
                recent_.store(false, std::memory_order_relaxed);
                std::this_thread::sleep_for(kQuiet);
            } while (recent_.load(std::memory_order_relaxed) &&
                     std::chrono::steady_clock::now() < longest);
            // Releases from now on are covered by the next return.
            pending_.store(false, std::memory_order_relaxed);
            malloc_trim(0);
            lock.lock();
        }
    }

    std::atomic<bool> pending_{false};
    std::atomic<bool> recent_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false;
};

}  // namespace

void noteReleasedConnectionState() {
    // Never destroyed: releases may still come from threads that outlive static destruction.
    static MemoryReturner* const returner = new MemoryReturner;
    returner->noteRelease();
}
