#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "streaming/SourceSessionMap.h"

namespace {

struct FakeSource {
    std::string name;
};

using Map = BasicSourceSessionMap<FakeSource>;

}  // namespace

TEST(SourceSessionMapTest, GetSetEraseByMount) {
    Map map;
    // get on an unknown mount throws MountNotFoundException, naming the mount in its message; find
    // answers nullptr instead.
    try {
        map.get("/live");
        FAIL() << "no exception";
    } catch (const MountNotFoundException& e) {
        EXPECT_STREQ(e.what(), "No source connected for mount /live");
    }
    EXPECT_EQ(map.find("/live"), nullptr);

    auto first = std::make_shared<FakeSource>(FakeSource{"first"});
    auto second = std::make_shared<FakeSource>(FakeSource{"second"});
    map.set("/live", first);
    map.set("/other", second);
    EXPECT_EQ(map.get("/live"), first);
    // set on a mount that is taken replaces its entry, so the size stays 2.
    map.set("/live", second);
    EXPECT_EQ(map.get("/live"), second);
    EXPECT_EQ(map.size(), 2u);

    std::vector<std::string> mounts;
    map.forEach([&](const std::string& mount, const std::shared_ptr<FakeSource>&) {
        mounts.push_back(mount);
    });
    EXPECT_EQ(mounts, (std::vector<std::string>{"/live", "/other"}));

    map.erase("/other");
    // Erasing a mount that is absent does nothing and does not throw.
    map.erase("/absent");
    EXPECT_EQ(map.find("/other"), nullptr);
    EXPECT_EQ(map.size(), 1u);
}

TEST(SourceSessionMapTest, ReplacedSourceDoesNotEraseItsSuccessor) {
    Map map;
    auto old = std::make_shared<FakeSource>(FakeSource{"old"});
    auto successor = std::make_shared<FakeSource>(FakeSource{"new"});
    map.set("/live", old);
    map.set("/live", successor);
    // old is no longer the entry for /live, so nothing is erased and false is returned.
    EXPECT_FALSE(map.eraseIfCurrent("/live", old.get()));
    EXPECT_EQ(map.get("/live"), successor);
    EXPECT_TRUE(map.eraseIfCurrent("/live", successor.get()));
    EXPECT_EQ(map.find("/live"), nullptr);
    // The mount is already gone, so the second call also returns false.
    EXPECT_FALSE(map.eraseIfCurrent("/live", successor.get()));
}

// The process's own map type is built here with only SourceSessionMap.h included.
TEST(SourceSessionMapTest, ProcessMapBuildsWithoutTheSessionType) {
    SourceSessionMap map;
    EXPECT_EQ(map.size(), 0u);
    EXPECT_THROW(map.get("/x"), MountNotFoundException);
}
