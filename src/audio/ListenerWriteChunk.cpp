#include "audio/ListenerWriteChunk.h"

#include <vector>

namespace {
// Enough for the writes of a busy event-loop pass; more than this are freed on return, so that
// a burst (thousands of listeners joining, each taking blocks for its start) does not stay
// pooled for the rest of the process.
constexpr std::size_t kMaxPooled = 64;

// Set once this thread's free list has been destroyed (thread or process exit); blocks
// returned after that are simply freed.
thread_local bool freeListGone = false;

struct FreeList {
    FreeList() { blocks.reserve(kMaxPooled); }
    ~FreeList() { freeListGone = true; }
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
};

std::vector<std::unique_ptr<uint8_t[]>>& freeList() {
    thread_local FreeList list;
    return list.blocks;
}
}  // namespace

ListenerWriteChunk& ListenerWriteChunk::operator=(ListenerWriteChunk&& other) noexcept {
    if (this != &other) {
        release();
        block_ = std::move(other.block_);
    }
    return *this;
}

ListenerWriteChunk ListenerWriteChunk::acquire() {
    ListenerWriteChunk chunk;
    if (freeListGone) {
        chunk.block_.reset(new uint8_t[kSize]);
        return chunk;
    }
    auto& list = freeList();
    if (!list.empty()) {
        chunk.block_ = std::move(list.back());
        list.pop_back();
    } else {
        chunk.block_.reset(new uint8_t[kSize]);
    }
    return chunk;
}

void ListenerWriteChunk::release() {
    if (!block_) {
        return;
    }
    if (freeListGone) {
        block_.reset();
        return;
    }
    auto& list = freeList();
    if (list.size() < kMaxPooled) {
        list.push_back(std::move(block_));
    } else {
        block_.reset();
    }
}

std::size_t ListenerWriteChunk::pooledOnThisThread() {
    return freeListGone ? 0 : freeList().size();
}
