#pragma once

#include <functional>
#include <mutex>
#include <vector>

// The requests waiting for a source that is still coming: an on-demand relay before its first
// stream, a looping file while it loads. Each waiter hears exactly once, ready or failed, and
// the outcome is decided once: a request that comes after it is told so by add() returning
// false, and goes on with whatever the mount has then.
//
// Any thread: mutex_ guards the list and the settled flag; the callbacks run outside it, on
// the thread that settles.
class SourceStartWaiters {
  public:
    // `settled`: nothing is coming (a persistent relay is never waited for).
    explicit SourceStartWaiters(bool settled = false) : settled_(settled) {}

    // Keeps the callbacks and answers true while the outcome is open; false, keeping nothing,
    // once it is decided.
    bool add(std::function<void()> onReady, std::function<void()> onFailure) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (settled_) {
            return false;
        }
        waiters_.push_back({std::move(onReady), std::move(onFailure)});
        return true;
    }

    bool settled() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return settled_;
    }

    // Decides the outcome (only the first call does anything) and tells every waiter.
    void ready() { settle(true); }
    void failed() { settle(false); }

  private:
    struct Waiter {
        std::function<void()> onReady;
        std::function<void()> onFailure;
    };

    void settle(bool ready) {
        std::vector<Waiter> waiters;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            settled_ = true;
            waiters.swap(waiters_);
        }
        for (auto& waiter : waiters) {
            auto& callback = ready ? waiter.onReady : waiter.onFailure;
            if (callback) {
                callback();
            }
        }
    }

    mutable std::mutex mutex_;
    std::vector<Waiter> waiters_;
    bool settled_;
};
