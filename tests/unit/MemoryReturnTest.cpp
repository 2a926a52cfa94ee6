#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "foundation/MemoryReturn.h"

namespace {

size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t total = 0;
    size_t resident = 0;
    statm >> total >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorOfTheSanitizer = true;
#else
constexpr bool kAllocatorOfTheSanitizer = false;
#endif

}  // namespace

// A wave of connections ends: their state is freed, and the last release is the only one to
// come. What they freed goes back to the system all the same, without a further release.
TEST(MemoryReturn, FreedHeapPagesGoBackWithoutAFurtherRelease) {
    if (kAllocatorOfTheSanitizer) {
        GTEST_SKIP() << "the sanitizers' allocators keep heaps of their own";
    }
    constexpr size_t kBlock = 4000;  // far below the size that gets a mapping of its own
    constexpr size_t kWave = 64 << 20;
    constexpr size_t kMargin = 48 << 20;
    const size_t start = residentBytes();
    // Every 256th block stays: the freed blocks are holes inside the heap, which the allocator
    // never hands back by itself.
    std::vector<void*> blocks;
    std::vector<void*> kept;
    blocks.reserve(kWave / kBlock);
    kept.reserve(kWave / kBlock / 256 + 1);
    for (size_t i = 0; i < kWave / kBlock; ++i) {
        void* block = std::malloc(kBlock);
        std::memset(block, 1, kBlock);
        (i % 256 == 255 ? kept : blocks).push_back(block);
    }
    for (void* block : blocks) {
        std::free(block);
    }
    const size_t held = residentBytes();
    ASSERT_GT(held, start + kMargin);
    noteReleasedConnectionState();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (residentBytes() + kMargin > held && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(residentBytes() + kMargin, held);
    for (void* block : kept) {
        std::free(block);
    }
}
