#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "RunUntil.h"
#include "TempDirectory.h"
#include "frontend/OpenFileCache.h"

namespace {

namespace fs = std::filesystem;
using Clock = OpenFileTable::Clock;

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The bytes the descriptor reads now.
std::string contentOf(const OpenFile& open) {
    std::string bytes(static_cast<size_t>(open.identity.size), '\0');
    const ssize_t n = ::pread(open.file->nativeHandle(), bytes.data(), bytes.size(), 0);
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
}

// Gives the file the modification time it had, as a copy or a build tool may.
void keepTimes(const fs::path& path, const struct stat& before) {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Whether a request after a change gets the descriptor the first request opened.
enum class Reuse {
    Same,     // the file is unchanged
    Another,  // another file has the name now
    Either,   // the same file, written in place: the times may or may not show it (they move
              // in clock ticks on some kernels), and the descriptor reads it as it is now
};

struct ChangeCase {
    const char* name;
    // What happens to web/file.txt ("0123456789" at first) between two requests for it.
    std::function<void(const fs::path& base)> change;
    bool found;         // the second request finds a file
    Reuse reuse;        // ... the one the first request opened, or another
    std::string bytes;  // ... and reads these bytes through it
};

// A file asked for again is reused only while it is the same file, unchanged; whatever took
// its place is found afresh, beneath the root. Whether it is reused or not, the reply sees the
// file as it is now: its bytes, its size and the tag that a fresh opening gives.
TEST(OpenFileCache, ReusesAFileOnlyWhileItIsUnchanged) {
    using enum Reuse;
    const ChangeCase cases[] = {
        {"unchanged", [](const fs::path&) {}, true, Same, "0123456789"},
        {"replaced by a file of the same size and time",
         [](const fs::path& base) {
             struct stat before {};
             ASSERT_EQ(::stat((base / "web/file.txt").c_str(), &before), 0);
             writeFile(base / "new.txt", "abcdefghij");
             keepTimes(base / "new.txt", before);
             fs::rename(base / "new.txt", base / "web/file.txt");
         },
         true, Another, "abcdefghij"},
        {"written in place, longer",
         [](const fs::path& base) { writeFile(base / "web/file.txt", "0123456789 and more"); },
         true, Either, "0123456789 and more"},
        {"written in place, same size and time",
         [](const fs::path& base) {
             struct stat before {};
             ASSERT_EQ(::stat((base / "web/file.txt").c_str(), &before), 0);
             writeFile(base / "web/file.txt", "ABCDEFGHIJ");
             keepTimes(base / "web/file.txt", before);
         },
         true, Either, "ABCDEFGHIJ"},
        {"deleted", [](const fs::path& base) { fs::remove(base / "web/file.txt"); }, false, Either,
         ""},
        {"replaced by a link out of the root",
         [](const fs::path& base) {
             writeFile(base / "secret.txt", "TOP SECRET");
             fs::remove(base / "web/file.txt");
             fs::create_symlink(base / "secret.txt", base / "web/file.txt");
         },
         false, Either, ""},
        {"replaced by a link to itself out of the root",
         [](const fs::path& base) {
             // The same inode, now only reachable through a link that leaves the root.
             fs::rename(base / "web/file.txt", base / "outside.txt");
             fs::create_symlink(base / "outside.txt", base / "web/file.txt");
         },
         false, Either, ""},
        {"replaced by a directory",
         [](const fs::path& base) {
             fs::remove(base / "web/file.txt");
             fs::create_directory(base / "web/file.txt");
         },
         false, Either, ""},
        {"replaced by a FIFO",
         [](const fs::path& base) {
             fs::remove(base / "web/file.txt");
             ASSERT_EQ(::mkfifo((base / "web/file.txt").c_str(), 0600), 0);
         },
         false, Either, ""},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        const fs::path root = dir.path() / "web";
        fs::create_directory(root);
        writeFile(root / "file.txt", "0123456789");
        boost::asio::io_context context;
        OpenFileCache& cache = OpenFileCache::of(context);

        const StaticFileLookup first = cache.open(root, "/file.txt");
        ASSERT_TRUE(first.open);
        EXPECT_EQ(contentOf(*first.open), "0123456789");
        EXPECT_EQ(first.open->path, (root / "file.txt").string());
        c.change(dir.path());
        const StaticFileLookup second = cache.open(root, "/file.txt");
        ASSERT_EQ(second.open != nullptr, c.found);
        EXPECT_FALSE(second.unopenable);
        if (!second.open) {
            continue;
        }
        if (c.reuse != Either) {
            EXPECT_EQ(second.open == first.open, c.reuse == Same);
        }
        EXPECT_EQ(contentOf(*second.open), c.bytes);
        EXPECT_EQ(static_cast<size_t>(second.open->identity.size), c.bytes.size());
        boost::asio::io_context fresh;
        const StaticFileLookup reopened = OpenFileCache::of(fresh).open(root, "/file.txt");
        ASSERT_TRUE(reopened.open);
        EXPECT_EQ(second.open->entityTag, reopened.open->entityTag);
    }
}

// The tag changes with every part of the identity that moves when the bytes can have changed
// (another file, another size, a write within the same second) and with the path.
TEST(OpenFileCache, TheEntityTagFollowsTheWholeIdentityAndThePath) {
    const FileIdentity base{.device = 2049,
                            .inode = 131,
                            .size = 1000,
                            .modifiedSeconds = 1700000000,
                            .modifiedNanoseconds = 1000,
                            .changedSeconds = 1700000000,
                            .changedNanoseconds = 1000};
    const std::string path = "/srv/web/a.txt";
    std::vector<std::pair<FileIdentity, std::string>> variants{{base, path}, {base, path + "x"}};
    for (int64_t FileIdentity::*field :
         {&FileIdentity::size, &FileIdentity::modifiedSeconds, &FileIdentity::modifiedNanoseconds,
          &FileIdentity::changedSeconds, &FileIdentity::changedNanoseconds}) {
        FileIdentity changed = base;
        changed.*field += 1;
        variants.emplace_back(changed, path);
    }
    for (uint64_t FileIdentity::*field : {&FileIdentity::device, &FileIdentity::inode}) {
        FileIdentity changed = base;
        changed.*field += 1;
        variants.emplace_back(changed, path);
    }
    std::set<std::string> tags;
    for (const auto& [identity, name] : variants) {
        const std::string tag = entityTagOf(identity, name);
        // A quoted string, as the ETag field and a client naming it back write it.
        ASSERT_EQ(tag.size(), 34u);
        EXPECT_EQ(tag.front(), '"');
        EXPECT_EQ(tag.back(), '"');
        EXPECT_EQ(tag.substr(1, 32).find_first_not_of("0123456789ABCDEF"), std::string::npos)
            << tag;
        tags.insert(tag);
    }
    EXPECT_EQ(tags.size(), variants.size());
    EXPECT_EQ(entityTagOf(base, path), entityTagOf(base, path));
}

TEST(OpenFileCache, FindsNothingOutsideTheRootOrThatIsNoRegularFile) {
    TempDirectory dir;
    const fs::path root = dir.path() / "web";
    fs::create_directories(root / "sub");
    writeFile(dir.path() / "secret.txt", "TOP SECRET");
    fs::create_symlink(dir.path() / "secret.txt", root / "out.txt");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    boost::asio::io_context context;
    OpenFileCache& cache = OpenFileCache::of(context);
    for (const char* path : {"/../secret.txt", "/out.txt", "/sub", "/", "/missing", "/fifo"}) {
        SCOPED_TRACE(path);
        const StaticFileLookup found = cache.open(root, path);
        EXPECT_FALSE(found.open);
        EXPECT_FALSE(found.unopenable);
    }
    EXPECT_EQ(cache.size(), 0u);
}

TEST(OpenFileCache, TheSameNameUnderAnotherRootIsAnotherFile) {
    TempDirectory dir;
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    writeFile(dir.path() / "a/x.txt", "from a");
    writeFile(dir.path() / "b/x.txt", "from b");
    boost::asio::io_context context;
    OpenFileCache& cache = OpenFileCache::of(context);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(contentOf(*cache.open(dir.path() / "a", "/x.txt").open), "from a");
        EXPECT_EQ(contentOf(*cache.open(dir.path() / "b", "/x.txt").open), "from b");
    }
    EXPECT_EQ(cache.size(), 2u);
}

// A segmenter deleting its old files tells every worker's cache, which lets go of them at
// once: no descriptor keeps a deleted file (and its disk space) alive.
TEST(OpenFileCache, LetsGoOfDeletedFilesWhenTold) {
    TempDirectory dir;
    writeFile(dir.path() / "old.aac", "old");
    writeFile(dir.path() / "new.aac", "new");
    boost::asio::io_context first;
    boost::asio::io_context second;
    std::weak_ptr<const OpenFile> old;
    {
        auto a = OpenFileCache::of(first).open(dir.path(), "/old.aac").open;
        auto b = OpenFileCache::of(second).open(dir.path(), "/old.aac").open;
        ASSERT_TRUE(a && b);
        old = a;
        OpenFileCache::of(first).open(dir.path(), "/new.aac");
    }
    fs::remove(dir.path() / "old.aac");
    OpenFileCache::noteFilesRemoved();
    EXPECT_TRUE(testpeers::runUntil(first, [&] { return OpenFileCache::of(first).size() == 1; }));
    EXPECT_TRUE(old.expired());
    EXPECT_TRUE(testpeers::runUntil(second, [&] { return OpenFileCache::of(second).size() == 0; }));
}

std::shared_ptr<const OpenFile> fakeFile(const std::string& path) {
    return std::make_shared<const OpenFile>(
        OpenFile{path, std::make_shared<vemo::async_file_handle>(-1), FileIdentity{}, {}, {}});
}

auto unchanged = [](const OpenFile& file) { return std::optional<FileIdentity>(file.identity); };

TEST(OpenFileTable, HoldsAtMostItsCountOfFilesTheOldestGoingFirst) {
    OpenFileTable table({3, std::chrono::seconds(10)});
    const Clock::time_point t0{};
    for (int i = 0; i < 5; ++i) {
        const std::string key = std::to_string(i);
        table.insert(key, fakeFile(key), t0 + std::chrono::milliseconds(i));
    }
    EXPECT_EQ(table.size(), 3u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(table.find(std::to_string(i), t0, unchanged) != nullptr, i >= 2) << i;
    }
}

TEST(OpenFileTable, ForgetsFilesOnceTheirTimeIsUp) {
    OpenFileTable table({8, std::chrono::seconds(10)});
    const Clock::time_point t0{};
    table.insert("early", fakeFile("early"), t0);
    table.insert("late", fakeFile("late"), t0 + std::chrono::seconds(4));
    // Reuse does not make a file younger: its age counts from its opening.
    EXPECT_TRUE(table.find("early", t0 + std::chrono::seconds(9), unchanged));
    EXPECT_FALSE(table.find("early", t0 + std::chrono::seconds(10), unchanged));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.forgetExpired(t0 + std::chrono::seconds(11)), t0 + std::chrono::seconds(14));
    EXPECT_EQ(table.forgetExpired(t0 + std::chrono::seconds(14)), std::nullopt);
    EXPECT_EQ(table.size(), 0u);
}

TEST(OpenFileTable, ForgetsAFileWhoseIdentityChanged) {
    OpenFileTable table({8, std::chrono::seconds(10)});
    table.insert("f", fakeFile("f"), Clock::time_point{});
    bool asked = false;
    EXPECT_FALSE(table.find("f", Clock::time_point{}, [&](const OpenFile&) {
        asked = true;
        return std::optional<FileIdentity>();  // the path names nothing now
    }));
    EXPECT_TRUE(asked);
    EXPECT_EQ(table.size(), 0u);
    // No entry: nothing to stat.
    EXPECT_FALSE(table.find("f", Clock::time_point{}, [&](const OpenFile&) {
        ADD_FAILURE() << "asked for the identity of a file it does not hold";
        return std::optional<FileIdentity>();
    }));
}

}  // namespace
