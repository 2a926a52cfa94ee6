#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "LogCapture.h"
#include "TempDirectory.h"
#include "foundation/AsyncFile.h"

namespace {

namespace fs = std::filesystem;

class AsyncFileTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::string makeFile(const std::string& name, size_t size) const {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
        }
        std::ofstream(path(name), std::ios::binary) << bytes;
        return bytes;
    }

    std::string readFile(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::shared_ptr<vemo::async_stream_file> open(const std::string& name,
                                                  vemo::FileOpenMode mode) const {
        auto file = std::make_shared<vemo::async_stream_file>();
        file->handle = vemo::open_async_file(path(name), mode);
        return file;
    }

    static vemo::write_buffer bytes(const std::string& text) {
        auto owner = std::make_shared<std::string>(text);
        return {
            std::shared_ptr<const uint8_t>(owner, reinterpret_cast<const uint8_t*>(owner->data())),
            owner->size()};
    }

    struct Call {
        boost::system::error_code ec;
        size_t bytes = 0;
    };

    boost::asio::io_context io_;
    // Completions come back on a strand, as they do for every caller in the server.
    const vemo::file_strand strand_{io_.get_executor()};
    TempDirectory temp_{"zorvik-files"};
    const fs::path dir_ = temp_.path();
};

TEST_F(AsyncFileTest, ReadAllReportsTheEndOnceWithTheWholeContent) {
    // Empty; one byte short of, exactly, and past whole 4096-byte reads (10000 = 4096 + 4096 +
    // 1808).
    for (size_t size : {size_t{0}, size_t{4095}, size_t{8192}, size_t{10000}}) {
        SCOPED_TRACE(size);
        const std::string expected = makeFile("r.bin", size);
        auto file = open("r.bin", vemo::FileOpenMode::Read);
        ASSERT_TRUE(file->handle);
        std::vector<Call> calls;
        vemo::async_read_all(file, strand_, [&](const boost::system::error_code& ec, size_t n) {
            calls.push_back({ec, n});
        });
        io_.restart();
        io_.run();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].ec, boost::asio::error::eof);
        EXPECT_EQ(calls[0].bytes, 0u);
        EXPECT_EQ(file->content, expected);
        EXPECT_EQ(file->position, size);
    }
}

TEST_F(AsyncFileTest, ChunkReadsFollowThePositionAndReportTheEndAlone) {
    const std::string expected = makeFile("c.bin", 40000);
    auto file = open("c.bin", vemo::FileOpenMode::Read);
    ASSERT_TRUE(file->handle);
    std::string buffer;
    std::string got;
    std::vector<size_t> dataCalls;
    std::vector<Call> completeCalls;
    std::function<void()> next = [&] {
        vemo::async_read(
            file, strand_, buffer,
            [&](const boost::system::error_code& ec, size_t n) {
                EXPECT_FALSE(ec);
                EXPECT_EQ(buffer.size(), n);
                dataCalls.push_back(n);
                got += buffer;
                next();
            },
            [&](const boost::system::error_code& ec, size_t n) {
                completeCalls.push_back({ec, n});
            });
    };
    next();
    io_.run();
    EXPECT_EQ(dataCalls, (std::vector<size_t>{32768, 7232}));
    ASSERT_EQ(completeCalls.size(), 1u);
    EXPECT_EQ(completeCalls[0].ec, boost::asio::error::eof);
    EXPECT_EQ(completeCalls[0].bytes, 0u);
    EXPECT_EQ(got, expected);

    // A buffer longer than a chunk keeps its size for the read.
    makeFile("big.bin", 50000);
    auto big = open("big.bin", vemo::FileOpenMode::Read);
    std::string large(45000, 'x');
    size_t first = 0;
    vemo::async_read(
        big, strand_, large, [&](const boost::system::error_code&, size_t n) { first = n; },
        nullptr);
    io_.restart();
    io_.run();
    EXPECT_EQ(first, 45000u);
}

TEST_F(AsyncFileTest, CachedReadsTakeThePageCacheOnTheCallersThread) {
    // A file just written is in the page cache: read where it lies, without the pool (the
    // context runs nothing). A file system that cannot read without waiting answers
    // would_block, which sends the caller to the pool; both are right, anything else is not.
    const std::string expected = makeFile("cached.bin", 10000);
    auto file = open("cached.bin", vemo::FileOpenMode::Read);
    ASSERT_TRUE(file->handle);
    struct Case {
        uint64_t offset;
        size_t size;
        size_t bytes;  // what a cached read returns
    };
    for (const Case& c : {Case{0, 4096, 4096}, Case{9000, 4096, 1000}, Case{9999, 1, 1}}) {
        SCOPED_TRACE(c.offset);
        std::string buffer(c.size, '\0');
        boost::system::error_code ec;
        const size_t n = file->handle->readCachedAt(
            c.offset, reinterpret_cast<uint8_t*>(buffer.data()), buffer.size(), ec);
        if (ec == boost::asio::error::would_block) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, c.bytes);
        EXPECT_EQ(buffer.substr(0, n), expected.substr(c.offset, c.bytes));
    }
    // At the end: eof, never a wait.
    std::string buffer(16, '\0');
    boost::system::error_code ec;
    EXPECT_EQ(file->handle->readCachedAt(10000, reinterpret_cast<uint8_t*>(buffer.data()), 16, ec),
              0u);
    EXPECT_EQ(ec, boost::asio::error::eof);
    // Once closed, the descriptor is not read (its number may name another file by then).
    file->handle->close();
    ec = {};
    EXPECT_EQ(file->handle->readCachedAt(0, reinterpret_cast<uint8_t*>(buffer.data()), 16, ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::bad_descriptor);
    EXPECT_EQ(io_.poll(), 0u);
}

TEST_F(AsyncFileTest, BackToBackWritesGoToTheirOwnOffsets) {
    auto file = open("w.bin", vemo::FileOpenMode::Write);
    ASSERT_TRUE(file->handle);
    std::vector<Call> calls;
    auto record = [&](const boost::system::error_code& ec, size_t n) { calls.push_back({ec, n}); };
    vemo::async_write(strand_, file, bytes(std::string(100, 'a')), record);
    vemo::async_write(strand_, file, bytes(std::string(50, 'b')), record);
    EXPECT_EQ(file->position, 150u);
    EXPECT_TRUE(calls.empty());
    io_.run();
    ASSERT_EQ(calls.size(), 2u);
    for (const Call& c : calls) {
        EXPECT_FALSE(c.ec);
    }
    EXPECT_EQ(calls[0].bytes + calls[1].bytes, 150u);
    EXPECT_EQ(readFile("w.bin"), std::string(100, 'a') + std::string(50, 'b'));
    EXPECT_FALSE(file->handle->writeError());
}

TEST_F(AsyncFileTest, CloseWaitsForWritesInFlightAndRefusesLaterOnes) {
    auto file = open("c.bin", vemo::FileOpenMode::Write);
    ASSERT_TRUE(file->handle);
    const std::string payload(200000, 'z');
    Call early;
    Call late;
    int calls = 0;
    vemo::async_write(strand_, file, bytes(payload),
                      [&](const boost::system::error_code& ec, size_t n) {
                          early = {ec, n};
                          ++calls;
                      });
    file->handle->close();
    EXPECT_FALSE(file->handle->isOpen());
    vemo::async_write(strand_, file, bytes("late"),
                      [&](const boost::system::error_code& ec, size_t n) {
                          late = {ec, n};
                          ++calls;
                      });
    io_.run();
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(early.ec);
    EXPECT_EQ(early.bytes, payload.size());
    EXPECT_EQ(late.ec, boost::asio::error::bad_descriptor);
    EXPECT_EQ(readFile("c.bin"), payload);
}

TEST_F(AsyncFileTest, OpenFailureIsLoggedAndWriteModeCreates) {
    LogCapture log;
    EXPECT_FALSE(vemo::open_async_file(path("missing.bin"), vemo::FileOpenMode::Read));
    EXPECT_TRUE(log.contains("[error] Failed to open " + path("missing.bin")));
    EXPECT_TRUE(vemo::open_async_file(path("new.bin"), vemo::FileOpenMode::Write));
    EXPECT_TRUE(fs::exists(path("new.bin")));
    makeFile("old.bin", 500);
    EXPECT_TRUE(vemo::open_async_file(path("old.bin"), vemo::FileOpenMode::Write));
    EXPECT_EQ(fs::file_size(path("old.bin")), 0u);
}

// A file size limit makes the disk refuse bytes past it: a write across the limit is written
// up to it and then fails, and the failure sticks to the file even for a later write that the
// disk would take.
TEST_F(AsyncFileTest, AFailedWriteSticksToTheFile) {
    LogCapture log;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    auto file = open("s.bin", vemo::FileOpenMode::Write);
    ASSERT_TRUE(file->handle);
    std::vector<Call> calls;
    auto record = [&](const boost::system::error_code& ec, size_t n) { calls.push_back({ec, n}); };
    vemo::async_write(strand_, file, bytes(std::string(1500, 'a')), record);
    io_.run();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    vemo::async_write_at(strand_, file->handle, 0, bytes("bb"), record);
    io_.restart();
    io_.run();

    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ec, boost::system::error_code(EFBIG, boost::system::system_category()));
    EXPECT_EQ(calls[0].bytes, 1000u);
    EXPECT_EQ(calls[1].ec, calls[0].ec);
    EXPECT_EQ(calls[1].bytes, 0u);
    EXPECT_EQ(file->handle->writeError(), calls[0].ec);
    EXPECT_EQ(readFile("s.bin"), std::string(1000, 'a'));
    const std::string text = calls[0].ec.message();
    EXPECT_TRUE(log.contains("[error] Overlapped write to disk failed. " + text));
    EXPECT_TRUE(log.contains("[error] Error writing file: " + text));
}

// As on the server: a strand whose context runs on several worker threads, with two chains of
// file operations on it at once (writes, and other disk work). Every completion comes back on
// the strand and never beside another of its handlers, and the file pool's threads share
// nothing with the workers but the strand's own state (under ThreadSanitizer this is where a
// type-erased copy of the strand, released on both sides, showed up as a race).
TEST_F(AsyncFileTest, CompletionsComeBackOnTheStrandOfAContextWithSeveralThreads) {
    boost::asio::strand<boost::asio::any_io_executor> strand(io_.get_executor());
    auto file = open("t.bin", vemo::FileOpenMode::Write);
    ASSERT_TRUE(file->handle);
    constexpr size_t kSteps = 64;
    std::atomic<int> inside{0};
    std::atomic<bool> offStrand{false};
    std::atomic<bool> overlapped{false};
    // Both counters are touched on the strand only.
    size_t written = 0;
    size_t tasks = 0;
    auto onStrand = [&](auto&& body) {
        if (!strand.running_in_this_thread()) {
            offStrand = true;
        }
        if (inside.fetch_add(1) != 0) {
            overlapped = true;
        }
        std::this_thread::yield();
        body();
        inside.fetch_sub(1);
    };
    std::function<void()> write = [&] {
        vemo::async_write_at(strand, file->handle, written,
                             bytes(std::string(1, static_cast<char>('a' + written % 26))),
                             [&](const boost::system::error_code& ec, size_t n) {
                                 onStrand([&] {
                                     EXPECT_FALSE(ec);
                                     EXPECT_EQ(n, 1u);
                                     if (++written < kSteps) {
                                         write();
                                     }
                                 });
                             });
    };
    std::function<void()> task = [&] {
        vemo::async_file_task(
            strand, [] {},
            [&] {
                onStrand([&] {
                    if (++tasks < kSteps) {
                        task();
                    }
                });
            });
    };
    write();
    task();
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) {
        workers.emplace_back([this] { io_.run(); });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(written, kSteps);
    EXPECT_EQ(tasks, kSteps);
    EXPECT_FALSE(offStrand.load());
    EXPECT_FALSE(overlapped.load());
    std::string expected;
    for (size_t i = 0; i < kSteps; ++i) {
        expected += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(readFile("t.bin"), expected);
}

TEST(AsyncFilePool, WaitingForTheIdlePoolLetsAStoppedContextGoSafely) {
    // The end of the process: the workers have stopped while a file call still runs. Once the
    // wait returns, the pool holds nothing of the context (no strand, no work counted on it,
    // no captures), so the context may be destroyed; the completion that never ran goes with
    // it, and nothing reaches the context afterwards.
    auto context = std::make_unique<boost::asio::io_context>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto workHeld = std::make_shared<int>(0);
    std::atomic<bool> workEnded{false};
    bool completed = false;
    // The test keeps no strand of its own: it would outlive the context.
    vemo::async_file_task(
        vemo::file_strand{context->get_executor()},
        [released, workHeld, &workEnded] {
            released.wait();
            workEnded = true;
        },
        [&completed] { completed = true; });
    context->stop();
    std::thread releaser([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release.set_value();
    });
    vemo::wait_file_pool_idle();
    EXPECT_TRUE(workEnded.load());
    EXPECT_EQ(workHeld.use_count(), 1);
    context.reset();
    releaser.join();
    EXPECT_FALSE(completed);
}

}  // namespace
