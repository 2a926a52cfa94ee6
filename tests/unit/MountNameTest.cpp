/*
 * Tests the mount name check. A name starts with '/', its segments are non-empty and neither '.'
 * nor '..', and it has no space or control byte, DEL and NUL included.
 */
#include <gtest/gtest.h>

#include "foundation/PathUtil.h"

TEST(MountName, AcceptsPlainSegments) {
    for (const char* name : {"/live", "/a/b", "/radio.mp3", "/x-1_~%20", "/caf\xC3\xA9", "/..a"}) {
        EXPECT_TRUE(isValidMountName(name)) << name;
    }
}

TEST(MountName, RefusesTraversalEmptySegmentsAndControlBytes) {
    const std::string bad[] = {"",        "/",      "live",  "/.",     "/..",
                               "/a/../b", "/a/./b", "/a//b", "/live/", "/a b",
                               "/a\tb",   "/a\rb",  "/a\nb", "/a\x7F", std::string("/a\0b", 4)};
    for (const auto& name : bad) {
        EXPECT_FALSE(isValidMountName(name)) << name;
    }
}
