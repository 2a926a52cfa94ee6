/*
 * Tests that codecKindName and sourceStateName map codes to fixed names and answer "Unknown" for
 * codes outside their tables.
 */
#include <gtest/gtest.h>

#include "audio/CodecKind.h"
#include "streaming/SourceState.h"

TEST(SourceNames, CodecAndStateNamesByCode) {
    EXPECT_EQ(codecKindName(static_cast<CodecKind>(0)), "Uninitialized");
    EXPECT_EQ(codecKindName(static_cast<CodecKind>(1)), "MP3");
    EXPECT_EQ(codecKindName(static_cast<CodecKind>(5)), "FLAC");
    EXPECT_EQ(codecKindName(static_cast<CodecKind>(7)), "AAC-LC");
    EXPECT_EQ(codecKindName(static_cast<CodecKind>(10)), "xHE-AAC");
    // Code 11 is past the last named codec and -1 is below the first; both give "Unknown".
    EXPECT_EQ(codecKindName(static_cast<CodecKind>(11)), "Unknown");
    EXPECT_EQ(codecKindName(static_cast<CodecKind>(-1)), "Unknown");

    EXPECT_EQ(sourceStateName(static_cast<SourceState>(0)), "Intialized");
    EXPECT_EQ(sourceStateName(static_cast<SourceState>(3)), "Active");
    EXPECT_EQ(sourceStateName(static_cast<SourceState>(4)), "Stopped");
    // Code 7 has no state name here and gives "Unknown".
    EXPECT_EQ(sourceStateName(static_cast<SourceState>(7)), "Unknown");
    // The names are function-static: the same object every time.
    EXPECT_EQ(&sourceStateName(static_cast<SourceState>(3)),
              &sourceStateName(static_cast<SourceState>(3)));
}
