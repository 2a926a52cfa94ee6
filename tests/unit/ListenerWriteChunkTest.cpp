#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <boost/asio.hpp>

#include "audio/ListenerWriteChunk.h"
#include "foundation/HandlerMemory.h"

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

TEST(HandlerBlockPool, BlocksFollowTheHandlersInFlightNotTheSessions) {
    using Pool = HandlerBlockPool<256, 2>;
    std::thread([] {
        // Any request up to the block size takes a pooled block, and a freed block is the next
        // one handed out.
        void* a = Pool::allocate(200);
        Pool::deallocate(a, 200);
        EXPECT_EQ(Pool::pooledOnThisThread(), 1u);
        void* b = Pool::allocate(64);
        EXPECT_EQ(b, a);
        EXPECT_EQ(Pool::pooledOnThisThread(), 0u);

        // Larger requests are the heap's: nothing of them is kept.
        void* big = Pool::allocate(Pool::kSize + 1);
        Pool::deallocate(big, Pool::kSize + 1);
        EXPECT_EQ(Pool::pooledOnThisThread(), 0u);

        // After a burst only the list's capacity stays pooled.
        void* c = Pool::allocate(256);
        void* d = Pool::allocate(256);
        Pool::deallocate(b, 64);
        Pool::deallocate(c, 256);
        Pool::deallocate(d, 256);
        EXPECT_EQ(Pool::pooledOnThisThread(), 2u);

        // A block freed on another thread joins that thread's list.
        void* e = Pool::allocate(100);
        EXPECT_EQ(Pool::pooledOnThisThread(), 1u);
        std::thread([e] {
            Pool::deallocate(e, 100);
            EXPECT_EQ(Pool::pooledOnThisThread(), 1u);
        }).join();
        EXPECT_EQ(Pool::pooledOnThisThread(), 1u);
    }).join();
}

TEST(HandlerBlockPool, AsioOperationsOfAChainReuseOneBlock) {
    using Pool = HandlerBlockPool<256>;
    std::thread([] {
        boost::asio::io_context context;
        int runs = 0;
        std::function<void()> step = [&] {
            if (++runs < 100) {
                boost::asio::post(context, withPooledHandlerMemory<Pool>([&] { step(); }));
            }
        };
        boost::asio::post(context, withPooledHandlerMemory<Pool>([&] { step(); }));
        context.run();
        EXPECT_EQ(runs, 100);
        // Each step's operation was freed before the next was made: one block served them all.
        EXPECT_EQ(Pool::pooledOnThisThread(), 1u);
    }).join();
}
