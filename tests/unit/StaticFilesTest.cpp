#include <gtest/gtest.h>

#include "frontend/StaticFiles.h"

namespace {

enum class Reply { Partial, Whole, Unsatisfiable };

struct RangeCase {
    const char* header;
    uint64_t size;
    Reply reply;
    uint64_t start = 0;  // Partial only
    uint64_t count = 0;
};

// A range names bytes of the file (206), names none (416), or is not a range this server
// serves and is ignored (the whole file, 200).
TEST(StaticFiles, RangesGiveTheBytesAskedForTheWholeFileOrA416) {
    using enum Reply;
    const RangeCase cases[] = {
        {"bytes=100-199", 1000, Partial, 100, 100},
        {"bytes=500-", 1000, Partial, 500, 500},
        {"bytes=-500", 1000, Partial, 500, 500},  // the last 500 bytes
        {"bytes=-5000", 1000, Partial, 0, 1000},  // more than the file: all of it
        {"bytes=5-5", 1000, Partial, 5, 1},       // one byte
        {"bytes=999-999", 1000, Partial, 999, 1},
        {"bytes=900-5000", 1000, Partial, 900, 100},  // end cut to the last byte
        {"bytes=0-0", 1, Partial, 0, 1},
        {"Bytes=1-2", 1000, Partial, 1, 2},   // the unit in any case
        {"bytes=1-2,", 1000, Partial, 1, 2},  // empty list elements do not count
        {"bytes= 1-2 ", 1000, Partial, 1, 2},
        // Nothing of the file.
        {"bytes=1000-", 1000, Unsatisfiable},  // starts at the end
        {"bytes=1500-1600", 1000, Unsatisfiable},
        {"bytes=0-", 0, Unsatisfiable},  // an empty file has no bytes to give
        {"bytes=-5", 0, Unsatisfiable},
        {"bytes=-0", 1000, Unsatisfiable},
        // Numbers beyond 64 bits are still beyond the end of the file.
        {"bytes=-99999999999999999999", 1000, Partial, 0, 1000},
        {"bytes=99999999999999999999-", 1000, Unsatisfiable},
        {"bytes=500-99999999999999999999", 1000, Partial, 500, 500},
        // Not a range: ignored.
        {"bytes=100-50", 1000, Whole},  // the last before the first
        {"bytes=500-100", 1000, Whole},
        {"bytes=abc", 1000, Whole},
        {"bytes=abc-10", 1000, Whole},
        {"bytes=5-abc", 1000, Whole},
        {"bytes=-", 1000, Whole},
        {"bytes=", 1000, Whole},
        {"bytes=--5", 1000, Whole},
        {"bytes=+5-10", 1000, Whole},
        {"bytes=5 -10", 1000, Whole},
        {"bytes=0-10,20-30", 1000, Whole},  // more than one range
        {"bytes=0-10, -5", 1000, Whole},
        {"items=0-10", 1000, Whole},  // another unit
        {"0-10", 1000, Whole},
        {"", 1000, Whole},
        {"bytes=abc", 0, Whole},
        // More than 5 MiB: to the end of the file.
        {"bytes=0-10000000", 20000000, Partial, 0, 20000000},
        {"bytes=0-5242880", 20000000, Partial, 0, 5242881},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.header);
        auto range = parseByteRange(c.header, c.size);
        ASSERT_EQ(range.has_value(), c.reply != Unsatisfiable);
        if (!range) {
            continue;
        }
        EXPECT_EQ(range->partial, c.reply == Partial);
        EXPECT_EQ(range->start, c.reply == Partial ? c.start : 0);
        EXPECT_EQ(range->count, c.reply == Partial ? c.count : c.size);
    }
}

// A client resuming a download names the copy it has: only that very file's tag lets a range
// through; anything else means the whole file anew.
TEST(StaticFiles, IfRangeLetsARangeThroughOnlyForTheSameFile) {
    const std::string tag = "\"69E9A0C5D1F30B7A0C5D1F30B7A0C5D1\"";
    const std::pair<std::string, bool> cases[] = {
        {tag, true},
        {" " + tag + " ", true},
        {"\"00000000000000000000000000000000\"", false},  // the tag of another version
        {"W/" + tag, false},                              // weak tags never compare strongly
        {tag.substr(1, tag.size() - 2), false},           // unquoted: no entity tag at all
        {"\"\"", false},
        {"", false},
        // A date, in each of its forms, matches no reply: the replies carry no modification
        // time, and a second may hold several versions of a file.
        {"Tue, 14 Nov 2023 22:13:20 GMT", false},
        {"Tuesday, 14-Nov-23 22:13:20 GMT", false},
        {"Tue Nov 14 22:13:20 2023", false},
        {"Thu, 01 Jan 1970 00:00:00 GMT", false},
        {"yesterday", false},
    };
    for (const auto& [validator, matches] : cases) {
        EXPECT_EQ(ifRangeMatches(validator, tag), matches) << validator;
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
