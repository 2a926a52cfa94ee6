#include <gtest/gtest.h>

#include "streaming/CodecKind.h"
#include "streaming/SourceState.h"

TEST(SourceNames, CodecAndStateNamesByCode) {
    EXPECT_EQ(codecKindName(0), "Uninitialized");
    EXPECT_EQ(codecKindName(1), "MP3");
    EXPECT_EQ(codecKindName(5), "FLAC");
    EXPECT_EQ(codecKindName(7), "AAC-LC");
    EXPECT_EQ(codecKindName(10), "xHE-AAC");
    EXPECT_EQ(codecKindName(11), "Unknown");
    EXPECT_EQ(codecKindName(-1), "Unknown");

    EXPECT_EQ(sourceStateName(0), "Intialized");
    EXPECT_EQ(sourceStateName(3), "Active");
    EXPECT_EQ(sourceStateName(4), "Stopped");
    EXPECT_EQ(sourceStateName(7), "Unknown");
    // The names are function-static: the same object every time.
    EXPECT_EQ(&sourceStateName(3), &sourceStateName(3));
}
