#pragma once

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
