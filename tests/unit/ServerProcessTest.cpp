#include <gtest/gtest.h>

#include <limits>

#include "program/ServerProcess.h"

// One processor per worker, round the processors.
TEST(ServerProcess, WorkerAffinityMasks) {
    struct Case {
        unsigned index;
        unsigned processors;
        int64_t mask;
    };
    const Case cases[] = {
        {0, 8, 1},
        {1, 8, 2},
        {2, 8, 4},
        {7, 8, 0x80},
        {8, 8, 1},
        {9, 8, 2},
        {31, 64, int64_t{1} << 31},
        {32, 64, int64_t{1} << 32},
        {49, 48, int64_t{2}},
        {63, 64, std::numeric_limits<int64_t>::min()},
        {5, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServerProcess::workerAffinityMask(c.index, c.processors), c.mask)
            << c.index << " of " << c.processors;
    }
}
