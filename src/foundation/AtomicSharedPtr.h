#pragma once

#include <atomic>
#include <memory>
#include <utility>

// A shared_ptr that several threads load and replace: what a source publishes to its listeners
// (its title, ring and header pages), the HLS segmenter's listing and input, a listener's
// current source. Readers take a reference to one whole snapshot; a writer replaces it.
//
// Not std::atomic<std::shared_ptr>: libstdc++ 12's load lets go of that atomic's internal lock
// with a relaxed store, so its read of the pointer is not ordered before the next store's
// write. x86 orders them anyway, but the program is racy by the memory model and
// ThreadSanitizer says so. Here the lock is taken with acquire and let go with release on every
// path. It is held only to copy or swap the pointer (a reference count step), never across a
// call; the value a store replaces is released after the lock is let go, so no destructor runs
// under it.
template <typename T>
class AtomicSharedPtr {
  public:
    AtomicSharedPtr() noexcept = default;
    AtomicSharedPtr(std::shared_ptr<T> value) noexcept : value_(std::move(value)) {}
    AtomicSharedPtr(const AtomicSharedPtr&) = delete;
    AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

    std::shared_ptr<T> load() const noexcept {
        Hold hold(locked_);
        return value_;
    }

    void store(std::shared_ptr<T> value) noexcept { exchange(std::move(value)); }

    std::shared_ptr<T> exchange(std::shared_ptr<T> value) noexcept {
        {
            Hold hold(locked_);
            value_.swap(value);
        }
        return value;
    }

  private:
    class Hold {
      public:
        explicit Hold(std::atomic<bool>& locked) noexcept : locked_(locked) {
            while (locked_.exchange(true, std::memory_order_acquire)) {
                while (locked_.load(std::memory_order_relaxed)) {
                    __builtin_ia32_pause();
                }
            }
        }
        ~Hold() { locked_.store(false, std::memory_order_release); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        std::atomic<bool>& locked_;
    };

    mutable std::atomic<bool> locked_{false};
    std::shared_ptr<T> value_;
};
