#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include <boost/asio/bind_allocator.hpp>

// Storage for the completion handler of a session's one outstanding write or wait, so that a
// steady send loop does not allocate. Only one handler of the chain is in flight at a time;
// when the block is busy (or too small) the handler falls back to the heap. `Size` is a
// capacity: a block just large enough for the chain's handlers behaves the same as a larger one.
template <std::size_t Size>
class BasicHandlerMemory {
  public:
    static constexpr std::size_t kSize = Size;

    BasicHandlerMemory() = default;
    BasicHandlerMemory(const BasicHandlerMemory&) = delete;
    BasicHandlerMemory& operator=(const BasicHandlerMemory&) = delete;

    void* allocate(std::size_t size) {
        if (!inUse_ && size <= kSize) {
            inUse_ = true;
            return &storage_;
        }
        return ::operator new (size, std::align_val_t{16});
    }

    void deallocate(void* pointer) {
        if (pointer == &storage_) {
            inUse_ = false;
        } else {
            ::operator delete (pointer, std::align_val_t{16});
        }
    }

  private:
    alignas(16) unsigned char storage_[kSize];
    bool inUse_ = false;
};

using HandlerMemory = BasicHandlerMemory<512>;

// Allocator handing out a handler memory block; bound to handlers with bind_allocator.
template <typename T, typename Memory = HandlerMemory>
class HandlerAllocator {
  public:
    using value_type = T;

    explicit HandlerAllocator(Memory& memory) : memory_(&memory) {}
    template <typename U>
    HandlerAllocator(const HandlerAllocator<U, Memory>& other) noexcept : memory_(other.memory_) {}

    T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(sizeof(T) * n)); }
    void deallocate(T* pointer, std::size_t) { memory_->deallocate(pointer); }

    bool operator==(const HandlerAllocator& other) const noexcept {
        return memory_ == other.memory_;
    }
    bool operator!=(const HandlerAllocator& other) const noexcept {
        return memory_ != other.memory_;
    }

  private:
    template <typename, typename>
    friend class HandlerAllocator;
    Memory* memory_;
};

template <std::size_t Size, typename Handler>
auto withHandlerMemory(BasicHandlerMemory<Size>& memory, Handler&& handler) {
    return boost::asio::bind_allocator(HandlerAllocator<int, BasicHandlerMemory<Size>>(memory),
                                       std::forward<Handler>(handler));
}

// Handler blocks of `Size` bytes from a per-thread free list, for sessions that are many but
// seldom have a handler in flight (a listener writes once per interval, and on a healthy
// connection the write completes at once). A steady loop allocates nothing, and the memory
// follows the handlers in flight rather than the sessions: a block per session would cost every
// idle listener its size.
//
// A handler is freed on the thread that runs its completion, which need not be the one that
// made it: blocks move between the threads' lists, and each list is touched by its own thread
// only. Larger requests go to the heap, as do blocks returned to a full list (after a burst)
// or after the thread's list is gone (thread or process exit).
template <std::size_t Size, std::size_t MaxPooled = 1024>
class HandlerBlockPool {
  public:
    static constexpr std::size_t kSize = Size;

    static void* allocate(std::size_t size) {
        if (size > kSize || gone) {
            return ::operator new (std::max(size, kSize), std::align_val_t{16});
        }
        FreeList& free = list();
        if (free.head == nullptr) {
            return ::operator new (kSize, std::align_val_t{16});
        }
        Block* block = free.head;
        free.head = block->next;
        --free.count;
        return block;
    }

    static void deallocate(void* pointer, std::size_t size) {
        FreeList* free = size > kSize || gone ? nullptr : &list();
        if (free == nullptr || free->count >= MaxPooled) {
            ::operator delete (pointer, std::align_val_t{16});
            return;
        }
        free->head = ::new (pointer) Block{free->head};
        ++free->count;
    }

    // Blocks currently kept on this thread's list (for tests).
    static std::size_t pooledOnThisThread() { return gone ? 0 : list().count; }

  private:
    struct Block {
        Block* next;
    };
    struct FreeList {
        ~FreeList() {
            gone = true;
            while (head != nullptr) {
                Block* next = head->next;
                ::operator delete (head, std::align_val_t{16});
                head = next;
            }
        }
        Block* head = nullptr;
        std::size_t count = 0;
    };
    static FreeList& list() {
        static thread_local FreeList free;
        return free;
    }
    // Set once this thread's list has been destroyed.
    static inline thread_local bool gone = false;
};

// Allocator over a HandlerBlockPool; it has no state, so every copy is equal.
template <typename T, typename Pool>
class PooledHandlerAllocator {
  public:
    using value_type = T;

    PooledHandlerAllocator() noexcept = default;
    template <typename U>
    PooledHandlerAllocator(const PooledHandlerAllocator<U, Pool>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(Pool::allocate(sizeof(T) * n)); }
    void deallocate(T* pointer, std::size_t n) { Pool::deallocate(pointer, sizeof(T) * n); }

    bool operator==(const PooledHandlerAllocator&) const noexcept { return true; }
    bool operator!=(const PooledHandlerAllocator&) const noexcept { return false; }
};

template <typename Pool, typename Handler>
auto withPooledHandlerMemory(Handler&& handler) {
    return boost::asio::bind_allocator(PooledHandlerAllocator<int, Pool>(),
                                       std::forward<Handler>(handler));
}

// Allocator for a handler that stays pending for a session's whole life (a wait for the peer's
// input): exactly its size from the heap. Asio would otherwise hand it a recycled block of
// whatever operation ran before, often a larger one, and keep that for the session's life.
template <typename T>
class ExactHandlerAllocator {
  public:
    using value_type = T;

    ExactHandlerAllocator() noexcept = default;
    template <typename U>
    ExactHandlerAllocator(const ExactHandlerAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new (sizeof(T) * n, std::align_val_t{alignof(T)}));
    }
    void deallocate(T* pointer, std::size_t) {
        ::operator delete (pointer, std::align_val_t{alignof(T)});
    }

    bool operator==(const ExactHandlerAllocator&) const noexcept { return true; }
    bool operator!=(const ExactHandlerAllocator&) const noexcept { return false; }
};

template <typename Handler>
auto withExactHandlerMemory(Handler&& handler) {
    return boost::asio::bind_allocator(ExactHandlerAllocator<int>(),
                                       std::forward<Handler>(handler));
}
