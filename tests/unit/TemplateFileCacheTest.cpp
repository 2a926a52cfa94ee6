#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "TempDirectory.h"
#include "frontend/TemplateFileCache.h"

using json = nlohmann::json;

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

TEST(TemplateFileCache, ParsesOnceAndAgainWhenTheFileChanges) {
    TempDirectory dir;
    const auto path = dir.path() / "page.html";
    write(path, "Hello {{ name }}");
    TemplateFileCache cache(path.string(), TemplateRenderer());
    const json data = {{"name", "World"}};

    auto first = cache.current();
    EXPECT_EQ(cache.current(), first) << "parsed again although the file is unchanged";
    EXPECT_EQ(cache.render(data), "Hello World");

    // Rewritten in place.
    write(path, "Goodbye {{ name }}!");
    EXPECT_EQ(cache.render(data), "Goodbye World!");
    auto second = cache.current();
    EXPECT_NE(second, first);
    EXPECT_EQ(cache.current(), second);

    // Replaced by a rename, as editors and deployments do; same size as before.
    write(dir.path() / "new.html", "Welcome {{ name }}!");
    std::filesystem::rename(dir.path() / "new.html", path);
    EXPECT_EQ(cache.render(data), "Welcome World!");
}

TEST(TemplateFileCache, FailuresAreReportedAndNotKept) {
    TempDirectory dir;
    const auto path = dir.path() / "page.html";
    TemplateFileCache cache(path.string(), TemplateRenderer());

    try {
        cache.current();
        FAIL() << "a missing file gave a template";
    } catch (const TemplateError&) {
        FAIL() << "a missing file is no template error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }

    write(path, "{% if %}");
    EXPECT_THROW(cache.current(), TemplateError);

    write(path, "fixed {{ 1 }}");
    EXPECT_EQ(cache.render(json::object()), "fixed 1");

    // A template that was good and is now gone is not served from memory.
    std::filesystem::remove(path);
    EXPECT_THROW(cache.current(), std::runtime_error);
}

// Callbacks given with the renderer are there for the file's template.
TEST(TemplateFileCache, UsesTheGivenRenderer) {
    TempDirectory dir;
    const auto path = dir.path() / "page.html";
    write(path, "{{ shout(\"hi\") }}");
    TemplateRenderer renderer;
    renderer.addCallback("shout", 1, [](const std::vector<json>& args) {
        return json(args.at(0).get<std::string>() + "!");
    });
    TemplateFileCache cache(path.string(), renderer);
    EXPECT_EQ(cache.render(json::object()), "hi!");
}

// Only a regular file of at most kLargestFile bytes is read as a template: a FIFO in its place
// held the thread serving the page (and every other one, waiting on the cache's lock) until a
// writer came, a device was read without end, and a file of any size was read whole. Each is
// refused with the reason, and the page comes back once a template is there again.
TEST(TemplateFileCache, OnlyARegularFileOfBoundedSizeIsRead) {
    TempDirectory dir;
    const auto path = dir.path() / "page.html";
    const std::string large = std::string(TemplateFileCache::kLargestFile + 1, 'x');
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { write(path, large); }, "larger than 1048576 bytes"},
        {[&] { std::filesystem::create_directory(path); }, "not a regular file"},
        {[&] { std::filesystem::create_symlink("/dev/zero", path); }, "not a regular file"},
        {[&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
    };
    TemplateFileCache cache(path.string(), TemplateRenderer());
    for (const auto& [place, reason] : cases) {
        SCOPED_TRACE(reason);
        place();
        try {
            cache.current();
            ADD_FAILURE() << "read as a template";
        } catch (const TemplateError& e) {
            ADD_FAILURE() << "parsed: " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "cannot read template " + path.string() + ": " + reason);
        }
        std::filesystem::remove(path);
        write(path, "back {{ 1 }}");
        EXPECT_EQ(cache.render(json::object()), "back 1");
        std::filesystem::remove(path);
    }
    // A file of exactly the limit is read.
    write(path, std::string(TemplateFileCache::kLargestFile, 'x'));
    EXPECT_EQ(cache.render(json::object()).size(), TemplateFileCache::kLargestFile);
}
