#pragma once

#include <memory>
#include <mutex>
#include <utility>

// A shared_ptr that several threads load and replace: what a source publishes to its listeners
// (its title, ring and header pages), the HLS segmenter's listing and input, a listener's
// current source. Readers take a reference to one whole snapshot; a writer replaces it.
//
// Not std::atomic<std::shared_ptr>: libstdc++ 12's load lets go of that atomic's internal lock
// with a relaxed store, so its read of the pointer is not ordered before the next store's
// write, which the memory model (and ThreadSanitizer) calls a race.
//
// Lock: mutex_ guards value_. It is held only to copy or swap the pointer (a reference count
// step), never across a call; the value a store replaces is released after it is let go, so no
// destructor runs under it. A std::mutex, not a spin lock: uncontended it costs one atomic step
// either way, and a thread that finds it taken sleeps instead of spinning through its time
// slice while the holder is preempted.
template <typename T>
class AtomicSharedPtr {
  public:
    AtomicSharedPtr() noexcept = default;
    AtomicSharedPtr(std::shared_ptr<T> value) noexcept : value_(std::move(value)) {}
    AtomicSharedPtr(const AtomicSharedPtr&) = delete;
    AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

    std::shared_ptr<T> load() const noexcept {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void store(std::shared_ptr<T> value) noexcept { exchange(std::move(value)); }

    std::shared_ptr<T> exchange(std::shared_ptr<T> value) noexcept {
        {
            std::lock_guard lock(mutex_);
            value_.swap(value);
        }
        return value;
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};
