#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A fixed-size byte block that live audio is copied into before it is written, so that the
// bytes of a write stay unchanged until it completes even when the source laps the ring.
// Blocks come from a per-thread free list: a listener holds one only while its write is in
// flight, and a steady send loop allocates nothing.
class ListenerWriteChunk {
  public:
    static constexpr std::size_t kSize = 32768;

    ListenerWriteChunk() = default;
    ListenerWriteChunk(ListenerWriteChunk&&) noexcept = default;
    ListenerWriteChunk& operator=(ListenerWriteChunk&& other) noexcept;
    ListenerWriteChunk(const ListenerWriteChunk&) = delete;
    ListenerWriteChunk& operator=(const ListenerWriteChunk&) = delete;
    ~ListenerWriteChunk() { release(); }

    // Takes a block from this thread's free list (allocating only when it is empty).
    static ListenerWriteChunk acquire();

    uint8_t* data() { return block_.get(); }
    bool empty() const { return !block_; }
    // Gives the block back to this thread's free list.
    void release();

    // Blocks currently kept on this thread's free list (for tests).
    static std::size_t pooledOnThisThread();

  private:
    std::unique_ptr<uint8_t[]> block_;
};
