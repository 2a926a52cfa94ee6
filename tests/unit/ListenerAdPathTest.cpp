// Local pre- and postroll paths are placed under the web root: a path written with a leading
// "/" stays under it, and nothing that leads out of it (by "..", by a link, or into a sibling
// whose name begins like the root's) resolves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TempDirectory.h"
#include "streaming/ListenerAdPlayback.h"

namespace fs = std::filesystem;

TEST(ListenerAdPath, ResolvesInsideTheWebRootOnly) {
    TempDirectory dir;
    const fs::path web = dir.path() / "web";
    fs::create_directories(web / "ads");
    fs::create_directories(dir.path() / "webdata");
    std::ofstream(web / "ads" / "pre.mp3") << "ad";
    std::ofstream(dir.path() / "outside.mp3") << "not an ad";
    std::ofstream(dir.path() / "webdata" / "x.mp3") << "not an ad";
    fs::create_symlink(web / "ads" / "pre.mp3", web / "ads" / "in-link.mp3");
    fs::create_symlink(dir.path() / "outside.mp3", web / "ads" / "out-link.mp3");
    // The same web root named through a link.
    fs::create_directory_symlink(web, dir.path() / "web-link");
    const std::string pre = fs::canonical(web / "ads" / "pre.mp3").string();

    struct Case {
        const char* path;
        fs::path root;
        bool resolves;  // to the canonical path of ads/pre.mp3
    };
    const Case cases[] = {
        {"ads/pre.mp3", web, true},
        {"/ads/pre.mp3", web, true},
        {"//ads/./pre.mp3", web, true},
        {"ads/../ads/pre.mp3", web, true},
        {"ads/in-link.mp3", web, true},
        {"ads/pre.mp3", web.string() + "/", true},
        {"ads/pre.mp3", dir.path() / "web-link", true},
        {"/ads/pre.mp3", dir.path() / "web-link", true},
        {"ads/missing.mp3", web, false},
        {"../outside.mp3", web, false},
        {"/../outside.mp3", web, false},
        {"ads/../../outside.mp3", web, false},
        {"ads/out-link.mp3", web, false},
        {"../webdata/x.mp3", web, false},
        {"ads/pre.mp3", fs::path(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " under " + c.root.string());
        std::string path = c.path;
        const bool resolved = ListenerAdPlayback::resolveAdPath(c.root, path);
        if (c.resolves) {
            EXPECT_TRUE(resolved);
            EXPECT_EQ(path, pre);
        } else {
            EXPECT_FALSE(resolved);
            EXPECT_EQ(path, c.path);  // unchanged
        }
    }
}
