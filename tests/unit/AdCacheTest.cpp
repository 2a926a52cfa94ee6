// The ad download cache against a recording python peer that serves ad files with ETag and
// length knobs (tests/peers/ad_peer.py): one download per URL, size limits, revalidation by
// entity tag, the cache directory across restarts, refused URLs and failed writes.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "PeerProcess.h"
#include "RunUntil.h"
#include "TempDirectory.h"
#include "ads/AdManager.h"
#include "ads/MidrollAdList.h"
#include "foundation/AsyncFile.h"
#include "foundation/Md5.h"
#include "foundation/ServerConfig.h"
#include "foundation/SharedConstBuffer.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The ad peer, plain and TLS, started on first use and stopped (by pid) at the end.
class AdPeer {
  public:
    unsigned short port() { return start(plain_, plainPort_, false); }
    unsigned short tlsPort() { return start(tls_, tlsPort_, true); }
    fs::path caFile() {
        certificates();
        return dir_.path() / "ca.pem";
    }

    // Each test starts a new round: its names are new to the peer even when a test program
    // runs the same test again.
    void newRound() { ++round_; }

    // GET /ad/<size>/<etag>/<mode>/<name>; see ad_peer.py.
    std::string url(const std::string& name, uint64_t size, const std::string& etag = "-",
                    const std::string& mode = "ok") {
        return "http://127.0.0.1:" + std::to_string(port()) + path(name, size, etag, mode);
    }
    std::string path(const std::string& name, uint64_t size, const std::string& etag = "-",
                     const std::string& mode = "ok") const {
        return "/ad/" + std::to_string(size) + "/" + etag + "/" + mode + "/" + roundName(name);
    }

    // Requests of this round for name.
    int requests(const std::string& name) { return static_cast<int>(targets(name).size()); }

    // Their targets (path and query), in arrival order.
    std::vector<std::string> targets(const std::string& name) {
        std::string tail = "/";
        tail += roundName(name);
        std::vector<std::string> found;
        std::ifstream in(dir_.path() / "requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            const std::string target = nlohmann::json::parse(line)["target"];
            const std::string path = target.substr(0, target.find('?'));
            if (path.size() >= tail.size() &&
                path.compare(path.size() - tail.size(), std::string::npos, tail) == 0) {
                found.push_back(target);
            }
        }
        return found;
    }

  private:
    void certificates() {
        if (!certsMade_) {
            testpeers::makeTestCertificates(dir_.path());
            certsMade_ = true;
        }
    }
    unsigned short start(testpeers::PeerProcess& peer, unsigned short& port, bool tls) {
        if (port != 0) {
            return port;
        }
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(ZORVIK_SOURCE_DIR) + "/tests/peers/ad_peer.py",
                                         "--record", (dir_.path() / "requests.jsonl").string()};
        if (tls) {
            certificates();
            argv.insert(argv.end(), {"--cert", (dir_.path() / "server.pem").string(), "--key",
                                     (dir_.path() / "server.key").string()});
        }
        peer.start(argv);
        const std::string line = peer.readLine(30s);
        if (line.rfind("PORT ", 0) != 0) {
            throw std::runtime_error("ad peer did not start");
        }
        port = static_cast<unsigned short>(std::stoi(line.substr(5)));
        return port;
    }

    std::string roundName(const std::string& name) const {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about chained "+" here.
        std::string out = name;
        out += '-';
        out += std::to_string(round_);
        return out;
    }

    TempDirectory dir_{"zorvik-adpeer"};
    int round_ = 0;
    bool certsMade_ = false;
    testpeers::PeerProcess plain_, tls_;
    unsigned short plainPort_ = 0, tlsPort_ = 0;
};

AdPeer& peer() {
    static AdPeer instance;
    return instance;
}

std::string adBytes(uint64_t size) {
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((31 * i + 7) % 256);
    }
    return bytes;
}

std::string fileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> filesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// What one getAd call was answered.
struct Answer {
    int calls = 0;
    std::string path;
    uint32_t formats = 0;
    bool onOwnStrand = true;
    bool inline_ = false;
    bool returned = false;  // getAd has returned
};

class AdCache : public ::testing::Test {
  protected:
    void SetUp() override { peer().newRound(); }

    void TearDown() override {
        // Every download, file task and answer finishes before the context goes.
        managers_.clear();
        ioContext_.restart();
        ioContext_.run();
        // The pool's thread may still be letting go of the work it held on the context.
        vemo::wait_file_pool_idle();
    }

    AdManager& manager(AdCacheSettings settings = {}) {
        if (settings.directory.empty()) {
            settings.directory = dir_.path().string();
        }
        managers_.push_back(std::make_unique<AdManager>(settings));
        return *managers_.back();
    }

    std::shared_ptr<asio::ssl::context> clientContext(bool trustTestCA = false) {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        context->set_verify_mode(asio::ssl::verify_peer);
        if (trustTestCA) {
            context->load_verify_file(peer().caFile().string());
        }
        return context;
    }

    void getAd(AdManager& cache, const std::string& url, Answer& answer, strand_t* strand = nullptr,
               std::shared_ptr<asio::ssl::context> tls = nullptr) {
        strand_t& on = strand != nullptr ? *strand : strand_;
        cache.getAd(on, tls ? tls : clientContext(), url, [&answer, &on](const CachedAd& ad) {
            ++answer.calls;
            answer.path = ad.path;
            answer.formats = ad.formats;
            answer.onOwnStrand = answer.onOwnStrand && on.running_in_this_thread();
            answer.inline_ = answer.inline_ || !answer.returned;
        });
        answer.returned = true;
    }

    bool runUntil(const std::function<bool()>& done) {
        return testpeers::runUntil(ioContext_, done, 60s);
    }

    // One getAd, run until it is answered.
    Answer fetch(AdManager& cache, const std::string& url) {
        Answer answer;
        getAd(cache, url, answer);
        EXPECT_TRUE(runUntil([&] { return answer.calls > 0; })) << url;
        return answer;
    }

    bool logged(const std::string& line) {
        return runUntil([&] { return log_.contains(line); });
    }

    LogCapture log_;
    TempDirectory dir_{"zorvik-adcache"};
    asio::io_context ioContext_;
    strand_t strand_{ioContext_.get_executor()};
    std::vector<std::unique_ptr<AdManager>> managers_;
};

TEST_F(AdCache, CallersOfOneURLShareOneDownloadAndOnePathEachAnsweredOnItsStrand) {
    AdManager& cache = manager();
    // The tag holds a path of its own: only its digest may reach the file name.
    const std::string tag = "\"../../etc/x\"";
    const std::string url = peer().url("shared", 5000, "%22..%2F..%2Fetc%2Fx%22");
    strand_t other(ioContext_.get_executor());
    Answer first, second;
    getAd(cache, url, first);
    getAd(cache, url, second, &other);
    ASSERT_TRUE(runUntil([&] { return first.calls > 0 && second.calls > 0; }));

    EXPECT_EQ(peer().requests("shared"), 1);
    EXPECT_FALSE(first.path.empty());
    EXPECT_EQ(first.path, second.path);
    EXPECT_TRUE(first.onOwnStrand);
    EXPECT_TRUE(second.onOwnStrand);
    EXPECT_FALSE(first.inline_ || second.inline_);
    EXPECT_EQ(fs::path(first.path), dir_.path() / adCacheFileName(url, tag));
    EXPECT_EQ(adCacheFileName(url, tag), md5Hex(url + tag) + ".vemocache");
    EXPECT_EQ(fileContent(first.path), adBytes(5000));
    EXPECT_EQ(first.formats, 0u) << "the peer's bytes are not audio";
    EXPECT_EQ(filesIn(dir_.path()), std::set<std::string>{adCacheFileName(url, tag)});
    EXPECT_TRUE(log_.contains("[info] AdManager: New ad, downloading: " + url +
                              " (etag \\\"../../etc/x\\\")"));

    // A later caller gets the cached file without a request; nobody is answered twice.
    Answer third = fetch(cache, url);
    EXPECT_EQ(third.path, first.path);
    EXPECT_EQ(peer().requests("shared"), 1);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
}

TEST_F(AdCache, SizeLimitAndLengthDecideWhetherAFileIsKept) {
    struct Case {
        const char* name;
        uint64_t size;
        const char* mode;
        bool kept;
        const char* logLine;  // a line logged for the case, with {} for the URL
    };
    const Case cases[] = {
        {"limit", 10485760, "ok", true, ""},
        {"over-limit", 10485761, "ok", false,
         "[error] Ad exceeds max size, skipping: {} (10485761 bytes)"},
        {"no-length", 4000, "nolength", false,
         "[error] Ad download failed: {} missing content-length header"},
        {"short-body", 300000, "short", false,
         "[error] HTTP download ended short of its announced length (150000 of 300000 bytes): {}"},
        {"no-etag", 1234, "ok", true, ""},
        // The body ends at its announced length, whatever the origin does after it.
        {"kept-open", 4000, "open", true, ""},
        {"more-than-announced", 4000, "extra", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir("zorvik-adcache");
        // No deadline ends a download here before the test gives up: only its body does.
        AdManager& cache = manager({.directory = dir.path().string(),
                                    .downloadTimeout = std::chrono::minutes(2),
                                    .downloadDeadline = std::chrono::minutes(2)});
        const std::string url = peer().url(c.name, c.size, "-", c.mode);
        Answer answer = fetch(cache, url);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(peer().requests(c.name), 1);
        if (c.kept) {
            // Without an entity tag the length stands for it.
            EXPECT_EQ(fs::path(answer.path),
                      dir.path() / adCacheFileName(url, std::to_string(c.size)));
            EXPECT_EQ(fileContent(answer.path), adBytes(c.size));
            EXPECT_EQ(filesIn(dir.path()).size(), 1u);
        } else {
            EXPECT_EQ(answer.path, "");
            EXPECT_TRUE(filesIn(dir.path()).empty());
        }
        std::string line = c.logLine;
        if (auto at = line.find("{}"); at != std::string::npos) {
            line.replace(at, 2, url);
        }
        EXPECT_TRUE(line.empty() || log_.contains(line)) << line;
        managers_.clear();
    }
}

TEST_F(AdCache, HTTPSDownloadsVerifyThePeerWithTheCallersContext) {
    AdManager& cache = manager();
    const std::string url =
        "https://127.0.0.1:" + std::to_string(peer().tlsPort()) + peer().path("tls", 800);
    Answer trusted;
    getAd(cache, url, trusted, nullptr, clientContext(true));
    ASSERT_TRUE(runUntil([&] { return trusted.calls > 0; }));
    EXPECT_EQ(fileContent(trusted.path), adBytes(800));

    const std::string other =
        "https://127.0.0.1:" + std::to_string(peer().tlsPort()) + peer().path("untrusted", 800);
    Answer untrusted;
    getAd(cache, other, untrusted, nullptr, clientContext(false));
    ASSERT_TRUE(runUntil([&] { return untrusted.calls > 0; }));
    EXPECT_EQ(untrusted.path, "");
}

TEST_F(AdCache, RedirectsAreFollowedAndTheQueryGoesUpstream) {
    AdManager& cache = manager();
    // The ad server may want its query (a campaign, a token); the copy is kept under the URL
    // the caller named, not under the one it was sent on to.
    const std::string target = peer().path("moved", 3000) + "?token=secret&slot=2";
    const std::string url = "http://127.0.0.1:" + std::to_string(peer().port()) + "/moved" + target;
    const Answer answer = fetch(cache, url);
    EXPECT_EQ(fs::path(answer.path), dir_.path() / adCacheFileName(url, "3000"));
    EXPECT_EQ(fileContent(answer.path), adBytes(3000));
    EXPECT_EQ(peer().targets("moved"), (std::vector<std::string>{"/moved" + target, target}));
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(AdCache, TheBodyGoesToDiskAsItArrivesAndAStalledTransferEnds) {
    // The peer sends half of the announced body, then nothing on an open connection.
    AdCacheSettings settings;
    settings.downloadTimeout = 3s;
    AdManager& cache = manager(settings);
    Answer answer;
    getAd(cache, peer().url("stalled", 300000, "-", "stall"), answer);
    auto halfOnDisk = [&] {
        // The file may go between the listing and the size: error codes, no exceptions.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir_.path(), ec)) {
            if (entry.path().extension() == ".temp" && fs::file_size(entry.path(), ec) == 150000) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(runUntil([&] { return halfOnDisk() || answer.calls > 0; }));
    EXPECT_EQ(answer.calls, 0) << "ended before the bytes received were on disk";
    ASSERT_TRUE(runUntil([&] { return answer.calls > 0; }));
    EXPECT_EQ(answer.path, "");
    EXPECT_TRUE(filesIn(dir_.path()).empty());
}

TEST_F(AdCache, RevalidationAfterTheAgeComparesTheEntityTag) {
    // Within the age: no request at all.
    AdManager& fresh = manager();
    const std::string steady = peer().url("fresh", 2000, "%22same%22");
    const std::string path = fetch(fresh, steady).path;
    EXPECT_EQ(fetch(fresh, steady).path, path);
    EXPECT_EQ(peer().requests("fresh"), 1);
    managers_.clear();

    // Past the age (here at once), an unchanged tag costs one request and keeps the file; the
    // caller is answered at once with the cached file.
    AdCacheSettings settings;
    settings.revalidateAfter = 0s;
    AdManager& aged = manager(settings);
    const std::string url = peer().url("unchanged", 2000, "%22same%22");
    const Answer first = fetch(aged, url);
    const Answer second = fetch(aged, url);
    EXPECT_EQ(second.path, first.path);
    EXPECT_TRUE(logged("[info] AdManager: ETag unchanged: \\\"same\\\""));
    EXPECT_EQ(peer().requests("unchanged"), 2);
    EXPECT_EQ(filesIn(dir_.path()), std::set<std::string>{fs::path(first.path).filename()});
    EXPECT_EQ(fileContent(first.path), adBytes(2000));
    EXPECT_EQ(second.calls, 1);

    // A changed tag downloads the file again under a new name; callers after that get it.
    // The copy it supersedes goes once no answer holds it: one file per URL. A reader that
    // opened the old copy (a listener playing it) reads it to its end.
    const std::string changing = peer().url("changing", 3000, "per-request");
    const Answer v0 = fetch(aged, changing);
    std::ifstream reading(v0.path, std::ios::binary);
    const Answer stillV0 = fetch(aged, changing);
    EXPECT_EQ(stillV0.path, v0.path);
    const fs::path v1 = dir_.path() / adCacheFileName(changing, "\"v1\"");
    EXPECT_TRUE(
        logged("[info] AdManager: New ad, downloading: " + changing + " (etag \\\"v1\\\")"));
    ASSERT_TRUE(runUntil([&] { return fs::exists(v1); }));
    EXPECT_NE(v1, fs::path(v0.path));
    EXPECT_EQ(fileContent(v1.string()), adBytes(3000));
    ASSERT_TRUE(runUntil([&] { return !fs::exists(v0.path); })) << "the superseded copy stays";
    EXPECT_EQ(filesIn(dir_.path()),
              (std::set<std::string>{fs::path(first.path).filename(), v1.filename()}));
    EXPECT_EQ(
        std::string(std::istreambuf_iterator<char>(reading), std::istreambuf_iterator<char>()),
        adBytes(3000));
    EXPECT_EQ(stillV0.calls, 1);
    EXPECT_EQ(fetch(aged, changing).path, v1.string());
}

TEST_F(AdCache, ADownloadEndsAtItsDeadlineWhateverTricklesIn) {
    // The origin sends 1 KB a second: never quiet long enough for the inactivity deadline.
    AdCacheSettings settings;
    settings.downloadDeadline = 3s;
    AdManager& cache = manager(settings);
    const std::string url = peer().url("dripping", 300000, "-", "drip");
    Answer first, second;
    getAd(cache, url, first);
    getAd(cache, url, second);
    ASSERT_TRUE(runUntil([&] { return first.calls > 0 && second.calls > 0; }));
    EXPECT_EQ(first.path, "");
    EXPECT_EQ(second.path, "");
    EXPECT_TRUE(log_.contains("[error] Ad download not done within 3 s, given up: " + url));
    EXPECT_TRUE(filesIn(dir_.path()).empty());
    EXPECT_EQ(peer().requests("dripping"), 1);
}

TEST_F(AdCache, AStartRemovesOnlyTheLeftoversOfTheCache) {
    const fs::path dir = dir_.path();
    const std::set<std::string> foreign = {"x.vemocache",
                                           "y.temp",
                                           "notes.txt",
                                           "keep.bin",
                                           "FEDCBA9876543210FEDCBA9876543210.vemocache",
                                           "00000000000000000000000000000000.vemocache.d"};
    for (const char* name :
         {"0123456789ABCDEF0123456789ABCDEF.vemocache", "abcd-0123-4567-89ef.temp", "x.vemocache",
          "y.temp", "notes.txt", "keep.bin"}) {
        std::ofstream(dir / name) << "old";
    }
    // A link named like a cached copy is not one.
    fs::create_symlink(dir / "keep.bin", dir / "FEDCBA9876543210FEDCBA9876543210.vemocache");
    fs::create_directory(dir / "00000000000000000000000000000000.vemocache.d");

    AdManager& first = manager();
    EXPECT_EQ(filesIn(dir), foreign);
    EXPECT_TRUE(log_.contains("[info] Removing old cached ad: " +
                              (dir / "abcd-0123-4567-89ef.temp").string()));

    // A restart finds the copies of the run before and starts empty.
    const std::string url = peer().url("restart", 1500);
    const std::string cached = fetch(first, url).path;
    ASSERT_TRUE(fs::exists(cached));
    AdManager& second = manager();
    EXPECT_FALSE(fs::exists(cached));
    EXPECT_TRUE(log_.contains("[info] Removing old cached ad: " + cached));
    EXPECT_EQ(filesIn(dir), foreign);

    // At the end of a run every cached copy goes with its entry.
    const std::string again = fetch(second, url).path;
    ASSERT_TRUE(fs::exists(again));
    managers_.pop_back();
    EXPECT_FALSE(fs::exists(again));
    EXPECT_EQ(filesIn(dir), foreign);
}

TEST_F(AdCache, AMissingDirectoryIsReportedAndEveryDownloadFails) {
    AdManager& cache = manager({.directory = (dir_.path() / "missing").string()});
    EXPECT_TRUE(
        log_.contains("[error] Failed to clean adcache - does not exist or is not a directory."));
    const Answer answer = fetch(cache, peer().url("missing-dir", 1000));
    EXPECT_EQ(answer.path, "");
    EXPECT_EQ(answer.calls, 1);
}

TEST_F(AdCache, OnlyHTTPAndHTTPSURLsAreFetched) {
    AdManager& cache = manager();
    const std::pair<std::string, std::string> refused[] = {
        {"ftp://user:pw@127.0.0.1/ad.mp3?token=secret", "ftp://127.0.0.1/ad.mp3"},
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"ads/intro.mp3", "ads/intro.mp3"},
        {"http:///no-host.mp3", "http:///no-host.mp3"},
    };
    for (const auto& [url, shown] : refused) {
        SCOPED_TRACE(url);
        const Answer answer = fetch(cache, url);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.path, "");
        EXPECT_FALSE(answer.inline_);
        EXPECT_TRUE(log_.contains(
            "[error] Ad download refused, only http and https URLs are fetched: " + shown));
    }
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
    }

    // The scheme is compared without case; a query never reaches the log.
    const std::string upper =
        "HTTP://127.0.0.1:" + std::to_string(peer().port()) + peer().path("upper", 700);
    EXPECT_EQ(fileContent(fetch(cache, upper + "?token=secret").path), adBytes(700));
    EXPECT_TRUE(log_.contains("[info] AdManager: New ad, downloading: " + upper + " (etag 700)"));
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(AdCache, AFailedWriteNeverLeavesAReadyShortFile) {
    const std::string url = peer().url("full-disk", 600000);
    AdManager& cache = manager();
    // The disk is "full" after 64 KiB: writes past it fail (EFBIG) instead of raising SIGXFSZ.
    struct rlimit previous {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit limited = previous;
    limited.rlim_cur = 65536;
    auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const Answer answer = fetch(cache, url);
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(answer.path, "");
    EXPECT_TRUE(filesIn(dir_.path()).empty());
    EXPECT_TRUE(log_.contains("[error] Error writing ad file: File too large"));
    int reported = 0;
    for (const auto& line : log_.lines()) {
        reported += line.rfind("[error] Overlapped write to ad file failed.", 0) == 0;
    }
    EXPECT_EQ(reported, 1);

    // The next caller downloads again, and with room it works.
    EXPECT_EQ(fileContent(fetch(cache, url).path), adBytes(600000));
}

TEST_F(AdCache, LeastRecentlyUsedURLIsEvictedAndItsFileDeleted) {
    AdCacheSettings settings;
    settings.capacity = 2;
    AdManager& cache = manager(settings);
    const std::string a = peer().url("lru-a", 900);
    const std::string b = peer().url("lru-b", 900);
    const std::string c = peer().url("lru-c", 900);
    const std::string pathA = fetch(cache, a).path;
    const std::string pathB = fetch(cache, b).path;
    fetch(cache, a);  // a is used again: b is now the oldest
    fetch(cache, c);
    EXPECT_FALSE(fs::exists(pathB));
    EXPECT_TRUE(fs::exists(pathA));
    EXPECT_EQ(fetch(cache, a).path, pathA);
    EXPECT_EQ(peer().requests("lru-a"), 1);
    fetch(cache, b);
    EXPECT_EQ(peer().requests("lru-b"), 2);
}

TEST_F(AdCache, AnEntryEvictedDuringItsDownloadComesBackInsteadOfASecondCopy) {
    AdCacheSettings settings;
    settings.capacity = 1;
    AdManager& cache = manager(settings);
    const std::string d = peer().url("evicted-d", 4000);
    const std::string e = peer().url("evicted-e", 4000);
    Answer first, other, again;
    getAd(cache, d, first);
    getAd(cache, e, other);  // evicts d while it downloads
    getAd(cache, d, again);  // d comes back and waits for its own download
    ASSERT_TRUE(runUntil([&] { return first.calls + other.calls + again.calls == 3; }));
    EXPECT_EQ(peer().requests("evicted-d"), 1);
    EXPECT_FALSE(first.path.empty());
    EXPECT_EQ(again.path, first.path);
    EXPECT_EQ(fileContent(first.path), adBytes(4000));
}

// What the ads of a list reach: the listeners and the source, here a record.
class RecordingSink : public MidrollAdSink {
  public:
    void deliverAd(const std::shared_ptr<const MidrollAd>& ad) override { ads.push_back(ad); }
    int64_t startAdBreak(int32_t totalDurationMsec) override {
        breaks.push_back(totalDurationMsec);
        return 0;
    }
    // A record takes any bytes.
    std::optional<AudioFormat> audioFormat() const override { return std::nullopt; }
    std::vector<std::shared_ptr<const MidrollAd>> ads;
    std::vector<int32_t> breaks;
};

// An ad list of these URLs, one second per slot.
std::string adList(const std::vector<std::string>& urls) {
    nlohmann::json ads = nlohmann::json::array();
    for (const auto& url : urls) {
        ads.push_back({{"url", url}, {"duration_msec", 1000}});
    }
    return nlohmann::json{{"ads", ads}}.dump();
}

class MidrollAdLists : public AdCache {
  protected:
    // Lists go through the process's cache, made once over a directory of its own.
    static const ServerConfig& config() {
        static TempDirectory dir("zorvik-adlists");
        static const ServerConfig made = [] {
            ServerConfig c;
            c.adCachePath = dir.path().string();
            return c;
        }();
        return made;
    }

    std::shared_ptr<RecordingSink> play(const std::vector<std::string>& urls) {
        auto sink = std::make_shared<RecordingSink>();
        parseMidrollAds({adList(urls), "/live", strand_, clientContext(), sink, &config()});
        return sink;
    }
};

TEST_F(MidrollAdLists, EntriesNamingOneFileShareOneDownloadAndOneCopyInMemory) {
    const std::string spot = peer().url("one-copy", 200000);
    const std::string other = peer().url("one-copy-other", 3000);
    std::vector<std::string> urls(60, spot);
    urls.push_back(other);
    auto first = play(urls);
    ASSERT_TRUE(runUntil([&] { return first->ads.size() == urls.size(); }));
    // Another list (another mount's break) naming the same file while the first holds it.
    auto second = play({spot, spot, spot});
    ASSERT_TRUE(runUntil([&] { return second->ads.size() == 3; }));

    EXPECT_EQ(peer().requests("one-copy"), 1);
    EXPECT_EQ(peer().requests("one-copy-other"), 1);
    const std::string* copy = nullptr;
    std::set<int32_t> offsets;
    for (const auto& sink : {first, second}) {
        for (const auto& ad : sink->ads) {
            if (ad->audio->size() != 200000) {
                EXPECT_EQ(*ad->audio, adBytes(3000));
                continue;
            }
            if (copy == nullptr) {
                copy = ad->audio.get();
                EXPECT_EQ(*copy, adBytes(200000));
            }
            EXPECT_EQ(ad->audio.get(), copy) << "offset " << ad->offsetMsec;
            if (sink == first) {
                offsets.insert(ad->offsetMsec);
            }
        }
    }
    // Every entry keeps its own slot.
    EXPECT_EQ(offsets.size(), 60u);
    EXPECT_EQ(*offsets.rbegin(), 59000);
}

TEST_F(MidrollAdLists, AListFetchesAFewFilesAtATimeInTheOrderOfItsSlots) {
    // Each answer comes a second after its request: the requests that arrive before the
    // first answer are those the list has in flight.
    std::vector<std::string> urls, names;
    for (int i = 0; i < 10; ++i) {
        names.push_back("few" + std::to_string(i) + "x");
        urls.push_back(peer().url(names.back(), 1000 + i, "-", "slow"));
    }
    auto requested = [&] {
        int total = 0;
        for (const auto& name : names) {
            total += peer().requests(name);
        }
        return total;
    };
    auto sink = play(urls);
    std::set<std::string> beforeFirstAnswer;
    ASSERT_TRUE(runUntil([&] {
        if (sink->ads.empty()) {
            for (const auto& name : names) {
                if (peer().requests(name) > 0) {
                    beforeFirstAnswer.insert(name);
                }
            }
        }
        return sink->ads.size() == urls.size();
    }));
    // At most four at once, and the first slots' files first.
    EXPECT_FALSE(beforeFirstAnswer.empty());
    EXPECT_TRUE(std::includes(names.begin(), names.begin() + 4, beforeFirstAnswer.begin(),
                              beforeFirstAnswer.end()))
        << beforeFirstAnswer.size() << " asked for before the first answer";
    EXPECT_EQ(requested(), 10);
    EXPECT_EQ(sink->breaks, std::vector<int32_t>{10000});
}

TEST(SharedConstBufferTest, CopiesShareOneCopyOfTheBytes) {
    std::string source = "abc";
    const SharedConstBuffer buffer(source);
    source[0] = 'x';
    const SharedConstBuffer copy = buffer;
    EXPECT_EQ(copy.data(), buffer.data());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), "abc");
    const vemo::write_buffer file = buffer.fileBuffer();
    EXPECT_EQ(file.data.get(), buffer.data());
    EXPECT_EQ(file.size, 3u);
    EXPECT_EQ(SharedConstBuffer(std::string()).data(), nullptr);
    EXPECT_EQ(SharedConstBuffer().buffer().size(), 0u);
}

TEST(AdCacheFileNames, TheDigestOfTheURLFollowedByTheTag) {
    // The names other installations give their cached copies (digests worked out apart from
    // this code): a length standing for a missing tag, and a quoted tag.
    EXPECT_EQ(adCacheFileName("http://127.0.0.1/ads/spot.mp3", "1234"),
              "20D366178A7448D743BC43F0BD69196A.vemocache");
    EXPECT_EQ(adCacheFileName("http://127.0.0.1/ads/spot.mp3", "\"v7\""),
              "387CC3416AD347AF003921F61A4BEFC9.vemocache");
}

TEST(AdCacheFileNames, OnlyTheCachesOwnNameFormsAreRecognised) {
    EXPECT_TRUE(isAdCacheFileName(adCacheFileName("http://a/b.mp3", "\"t\"")));
    EXPECT_TRUE(isAdCacheFileName("0a1b-2c3d-4e5f-6789.temp"));
    for (const char* name :
         {"x.vemocache", "0123456789abcdef0123456789abcdef.vemocache",
          "0123456789ABCDEF0123456789ABCDE.vemocache", "0A1B-2C3D-4E5F-6789.temp",
          "0a1b2c3d-4e5f-6789.temp", "0a1b-2c3d-4e5f-678.temp", ".temp",
          "0123456789ABCDEF0123456789ABCDEF.vemocache.part"}) {
        EXPECT_FALSE(isAdCacheFileName(name)) << name;
    }
}

}  // namespace
