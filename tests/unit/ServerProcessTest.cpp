#include <gtest/gtest.h>

#include <vector>

#include "program/ServerProcess.h"

// One processor per worker, round the processors the process may run on: on a whole machine
// worker i goes to processor i mod P; under taskset or CPUAffinity= only to the allowed ones.
TEST(ServerProcess, WorkerProcessors) {
    const std::vector<unsigned> eight = {0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<unsigned> sixtyFour;
    for (unsigned cpu = 0; cpu < 64; ++cpu) {
        sixtyFour.push_back(cpu);
    }
    struct Case {
        size_t index;
        std::vector<unsigned> allowed;
        unsigned processor;
    };
    const Case cases[] = {
        {0, eight, 0},
        {1, eight, 1},
        {2, eight, 2},
        {7, eight, 7},
        {8, eight, 0},
        {9, eight, 1},
        {31, sixtyFour, 31},
        {63, sixtyFour, 63},
        {64, sixtyFour, 0},
        {5, {0}, 0},
        // taskset -c 2,5
        {0, {2, 5}, 2},
        {1, {2, 5}, 5},
        {2, {2, 5}, 2},
        // taskset -c 4-7: never processors 0 to 3
        {0, {4, 5, 6, 7}, 4},
        {3, {4, 5, 6, 7}, 7},
        {6, {4, 5, 6, 7}, 6},
        // processors beyond the first 64
        {1, {70, 130}, 130},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServerProcess::workerProcessor(c.index, c.allowed), c.processor)
            << "worker " << c.index << " of " << ::testing::PrintToString(c.allowed);
    }
}
