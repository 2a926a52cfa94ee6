#include <gtest/gtest.h>

#include <thread>

#include "foundation/HandlerMemory.h"
#include "streaming/ListenerWriteChunk.h"

TEST(ListenerWriteChunk, BlocksAreRecycledOnTheSameThread) {
    std::thread([] {
        uint8_t* first = nullptr;
        {
            auto chunk = ListenerWriteChunk::acquire();
            first = chunk.data();
            EXPECT_EQ(ListenerWriteChunk::pooledOnThisThread(), 0u);
        }
        EXPECT_EQ(ListenerWriteChunk::pooledOnThisThread(), 1u);
        auto again = ListenerWriteChunk::acquire();
        EXPECT_EQ(again.data(), first) << "a steady loop reuses the same block";
        auto second = ListenerWriteChunk::acquire();
        EXPECT_NE(second.data(), first);
        second.release();
        EXPECT_TRUE(second.empty());
        EXPECT_EQ(ListenerWriteChunk::pooledOnThisThread(), 1u);
    }).join();
}

TEST(HandlerMemory, OneHandlerInTheBlockOthersOnTheHeap) {
    HandlerMemory memory;
    HandlerAllocator<char> alloc(memory);
    char* a = alloc.allocate(100);
    char* b = alloc.allocate(100);
    EXPECT_NE(a, b);
    alloc.deallocate(a, 100);
    char* c = alloc.allocate(100);
    EXPECT_EQ(c, a) << "the block is free again once its handler is gone";
    char* big = alloc.allocate(HandlerMemory::kSize + 1);
    alloc.deallocate(big, HandlerMemory::kSize + 1);
    alloc.deallocate(b, 100);
    alloc.deallocate(c, 100);
}
