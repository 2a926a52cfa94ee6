#include <gtest/gtest.h>

#include "program/ServerProcess.h"

TEST(ServerProcess, WorkerAffinityMasks) {
    struct Case {
        unsigned index;
        unsigned processors;
        int64_t mask;
    };
    const Case cases[] = {
        {0, 8, 0},
        {1, 8, 1},
        {2, 8, 3},
        {7, 8, 0x7f},
        {8, 8, 0},
        {9, 8, 1},
        {31, 64, 0x7fffffff},
        {32, 64, 0},
        {33, 64, 1},
        {5, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServerProcess::workerAffinityMask(c.index, c.processors), c.mask)
            << c.index << " of " << c.processors;
    }
}
