#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/AtomicSharedPtr.h"

namespace {

// A snapshot as a publisher builds it: filled in by the writer before it is stored, never
// changed after. A reader that sees the pointer but not the writes behind it finds the words
// disagreeing with the serial (and ThreadSanitizer reports the race).
struct Snapshot {
    static inline std::atomic<int> alive{0};
    explicit Snapshot(uint64_t n) : serial(n), words(16, n * 7) { alive.fetch_add(1); }
    ~Snapshot() { alive.fetch_sub(1); }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    uint64_t serial;
    std::vector<uint64_t> words;
};

TEST(AtomicSharedPtr, ReadersSeeWholeSnapshotsWhileAWriterReplacesThem) {
    constexpr uint64_t kStores = 20000;
    constexpr int kReaders = 3;
    {
        AtomicSharedPtr<const Snapshot> published(std::make_shared<const Snapshot>(0));
        std::atomic<int> torn{0};
        std::atomic<int> backwards{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&] {
                uint64_t last = 0;
                while (last < kStores) {
                    const std::shared_ptr<const Snapshot> seen = published.load();
                    for (uint64_t word : seen->words) {
                        if (word != seen->serial * 7) {
                            torn.fetch_add(1);
                        }
                    }
                    if (seen->serial < last) {
                        backwards.fetch_add(1);
                    }
                    last = seen->serial;
                }
            });
        }
        for (uint64_t n = 1; n <= kStores; ++n) {
            if (n % 2 == 0) {
                published.store(std::make_shared<const Snapshot>(n));
            } else {
                const auto previous = published.exchange(std::make_shared<const Snapshot>(n));
                EXPECT_EQ(previous->serial, n - 1);
            }
        }
        for (std::thread& reader : readers) {
            reader.join();
        }
        EXPECT_EQ(torn.load(), 0);
        EXPECT_EQ(backwards.load(), 0);
        EXPECT_EQ(published.load()->serial, kStores);
        // Every replaced snapshot has been let go; only the current one is held.
        EXPECT_EQ(Snapshot::alive.load(), 1);
    }
    EXPECT_EQ(Snapshot::alive.load(), 0);
}

}  // namespace
