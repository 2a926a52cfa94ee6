#include <gtest/gtest.h>

#include "frontend/StaticFiles.h"

namespace {

struct RangeCase {
    const char* header;
    uint64_t size;
    bool satisfiable;
    uint64_t start;
    uint64_t count;
};

TEST(StaticFiles, RangesGiveTheBytesAskedForOrA416) {
    const RangeCase cases[] = {
        {"bytes=100-199", 1000, true, 100, 100},
        {"bytes=500-", 1000, true, 500, 500},
        {"bytes=-500", 1000, true, 500, 500},  // the last 500 bytes
        {"bytes=-5000", 1000, true, 0, 1000},  // more than the file: all of it
        {"bytes=5-5", 1000, true, 5, 1},       // one byte
        {"bytes=999-999", 1000, true, 999, 1},
        {"bytes=900-5000", 1000, true, 900, 100},  // end cut to the last byte
        {"bytes=1000-", 1000, false, 0, 0},        // starts past the end
        {"bytes=1500-1600", 1000, false, 0, 0},
        {"bytes=0-", 0, false, 0, 0},  // an empty file has no bytes to give
        {"bytes=-0", 1000, false, 0, 0},
        {"bytes=-", 1000, false, 0, 0},
        {"bytes=0-0", 1, true, 0, 1},
        // Numbers beyond 64 bits are still beyond the end of the file.
        {"bytes=-99999999999999999999", 1000, true, 0, 1000},
        {"bytes=-9223372036854775808", 1000, true, 0, 1000},
        {"bytes=99999999999999999999-", 1000, false, 0, 0},
        {"bytes=500-99999999999999999999", 1000, true, 500, 500},
        // Forms served as the longer range they have always given.
        {"bytes=500-100", 1000, true, 0, 101},
        {"bytes=0-10,20-30", 1000, true, 0, 1000},
        {"bytes=abc-10", 1000, true, 0, 11},
        {"bytes=0-10000000", 20000000, true, 0, 20000000},  // more than 5 MiB: to the end
        {"bytes=0-5242880", 20000000, true, 0, 5242881},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.header);
        auto range = parseByteRange(c.header, c.size);
        ASSERT_EQ(range.has_value(), c.satisfiable);
        if (range) {
            EXPECT_TRUE(range->partial);
            EXPECT_EQ(range->start, c.start);
            EXPECT_EQ(range->count, c.count);
        }
    }
}

TEST(StaticFiles, PathCleaningDropsParentSteps) {
    const std::pair<const char*, const char*> cases[] = {
        {"/../../secret.txt", "/secret.txt"},
        {"/a/..\\b.txt", "/a/b.txt"},
        {"/./x.html", "/./x.html"},  // nothing to clean: left as it is
        {"/a/b.txt", "/a/b.txt"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(cleanStaticPath(in), out) << in;
    }
}

}  // namespace
