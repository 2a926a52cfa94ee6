// The proxy cache against a python origin whose answers are set by query knobs (length,
// cache-control, short bodies, delays) and which records the path of every request it gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "LogCapture.h"
#include "PeerProcess.h"
#include "RunUntil.h"
#include "TempDirectory.h"
#include "foundation/AsyncFile.h"
#include "hls/ProxyCache.h"
#include "hls/ProxyCacheFiles.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The origin, started on first use and stopped (by pid) when the test program ends.
class Origin {
  public:
    unsigned short port() {
        if (port_ == 0) {
            peer_.start({"/usr/bin/python3",
                         std::string(ZORVIK_SOURCE_DIR) + "/tests/peers/origin_peer.py", "--record",
                         record().string()});
            std::string line = peer_.readLine();
            if (line.rfind("PORT ", 0) != 0) {
                throw std::runtime_error("origin peer did not start");
            }
            port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
        }
        return port_;
    }

    std::string url(const std::string& pathAndQuery) {
        return "http://127.0.0.1:" + std::to_string(port()) + pathAndQuery;
    }

    // Requests the origin has received for path (without query).
    int hits(const std::string& path) const {
        std::ifstream in(record());
        int count = 0;
        for (std::string line; std::getline(in, line);) {
            count += line == path ? 1 : 0;
        }
        return count;
    }

    // Starts the count of every path again (each test makes a fresh cache).
    void forgetRequests() { std::ofstream(record(), std::ios::trunc); }

  private:
    fs::path record() const { return dir_.path() / "requests.txt"; }

    TempDirectory dir_{"zorvik-origin"};
    testpeers::PeerProcess peer_;
    unsigned short port_ = 0;
};

Origin& origin() {
    static Origin instance;
    return instance;
}

// The origin's body of n pattern bytes.
std::string patternBody(size_t n) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        body[i] = static_cast<char>((31 * i + 7) % 256);
    }
    return body;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> filesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// One request through the cache, as a connection of the HLS relay makes it: its own strand,
// and what it was answered.
struct Requester {
    explicit Requester(asio::io_context& io) : strand(io.get_executor()) {}

    strand_t strand;
    std::string outcome;   // "hit", "miss" (its own download), "not found"; "" while pending
    std::string path;      // relative path given with a hit or a miss
    std::string contents;  // the file at that path, read at the moment of the answer
    std::string streamed;  // onData pieces of its own download
    int headers = 0;
    int answers = 0;
    bool offStrand = false;  // a callback ran outside the requester's strand
};

struct FetchOptions {
    bool stream = false;
    std::function<void(std::string&)> transform = nullptr;
};

class ProxyCacheTest : public ::testing::Test {
  protected:
    ProxyCacheTest() { origin().forgetRequests(); }
    // A file task still on the pool holds work on the context: it goes before the context.
    ~ProxyCacheTest() override { vemo::wait_file_pool_idle(); }

    ProxyCacheSettings settings(std::size_t maxEntries = 100) const {
        ProxyCacheSettings s;
        s.directory = dir_.path().string();
        s.maxObjectBytes = 65536;
        s.maxEntries = maxEntries;
        return s;
    }

    // Starts one fetch of url for r; done counts answered requesters.
    void fetch(ProxyCache& cache, Requester& r, const std::string& url,
               const FetchOptions& options = {}) {
        auto note = [this, &r](const char* outcome, const std::string& path) {
            r.offStrand = r.offStrand || !r.strand.running_in_this_thread();
            r.outcome = outcome;
            r.path = path;
            if (!path.empty()) {
                r.contents = readFile(dir_.path().string() + path);
            }
            ++r.answers;
            ++done_;
        };
        ProxyFetch request;
        request.url = url;
        request.requestHeaders = copyUpstreamRequestHeaders({{"user-agent", "test player"}});
        request.clientContext = tls_;
        auto& callbacks = request.callbacks;
        callbacks.onHit = [note](const std::string& path) { note("hit", path); };
        callbacks.onServe = [note](const std::string& path) { note("miss", path); };
        callbacks.onNotFound = [note] { note("not found", ""); };
        callbacks.onHeaders = [&r](const HeaderMap&) {
            r.offStrand = r.offStrand || !r.strand.running_in_this_thread();
            ++r.headers;
        };
        if (options.stream) {
            callbacks.onData = [&r](const SharedConstBuffer& piece) {
                r.streamed.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            };
        }
        callbacks.onTransform = options.transform;
        cache.fetch(r.strand, std::move(request));
    }

    // Runs the context until n requesters in all have been answered.
    bool waitAnswered(int n) {
        return testpeers::runUntil(io_, [this, n] { return done_.load() >= n; });
    }

    // One request, run to its answer.
    Requester get(ProxyCache& cache, const std::string& url, const FetchOptions& options = {}) {
        Requester r(io_);
        const int before = done_.load();
        fetch(cache, r, url, options);
        EXPECT_TRUE(waitAnswered(before + 1)) << url;
        return r;
    }

    // Where the cache keeps the object of url when its type is audio/aac.
    std::string segmentFile(const std::string& url) const {
        return dir_.path().string() + "/" + ProxyCache::cacheKey(url, "GET") + ".aac";
    }

    TempDirectory dir_{"zorvik-proxycache"};
    asio::io_context io_;
    std::shared_ptr<asio::ssl::context> tls_ =
        std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    std::atomic<int> done_{0};
};

TEST_F(ProxyCacheTest, ConcurrentRequestsForANewURLMakeOneDownload) {
    auto cache = ProxyCache::open(settings());
    // The origin takes its time, so the other requests arrive while the download runs.
    const std::string url = origin().url("/concurrent/segment_1_1.aac?size=50000&delay=300");
    const std::string body = patternBody(50000);
    std::vector<std::unique_ptr<Requester>> requesters;
    for (int i = 0; i < 20; ++i) {
        requesters.push_back(std::make_unique<Requester>(io_));
    }
    auto work = asio::make_work_guard(io_);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([this] { io_.run(); });
    }
    // Each request starts on its own strand, several at once on the four threads.
    for (auto& r : requesters) {
        asio::post(r->strand, [&, rp = r.get()] { fetch(*cache, *rp, url, {.stream = true}); });
    }
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (done_.load() < 20 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    work.reset();
    for (auto& t : threads) {
        t.join();
    }

    ASSERT_EQ(done_.load(), 20);
    EXPECT_EQ(origin().hits("/concurrent/segment_1_1.aac"), 1);
    int misses = 0;
    int hits = 0;
    for (const auto& r : requesters) {
        EXPECT_EQ(r->answers, 1);
        EXPECT_FALSE(r->offStrand);
        if (r->outcome == "miss") {
            ++misses;
            // Streamed to its requester while it was written to the cache.
            EXPECT_EQ(r->path, "");
            EXPECT_EQ(r->streamed, body);
            EXPECT_EQ(r->headers, 1);
        } else {
            ASSERT_EQ(r->outcome, "hit");
            ++hits;
            // The file was complete under its final name when the waiter was answered.
            EXPECT_EQ(r->contents.size(), body.size());
            EXPECT_TRUE(r->contents == body);
            EXPECT_TRUE(r->streamed.empty());
        }
    }
    EXPECT_EQ(misses, 1);
    EXPECT_EQ(hits, 19);
    const std::string key = ProxyCache::cacheKey(url, "GET");
    EXPECT_EQ(filesIn(dir_.path()), std::set<std::string>{key + ".aac"});
    EXPECT_EQ(cache->cachedFilePath(url), segmentFile(url));
}

TEST_F(ProxyCacheTest, FailedDownloadsCacheNothingAndLeaveNoFile) {
    struct Case {
        std::string path;
        std::string query;
        std::string logLine;  // prefix of the line logged, "" for none
    };
    const std::vector<Case> cases = {
        // Connection closed after 600 of the 1000 announced bytes.
        {"/fail/short.aac", "size=1000&send=600&delay=200",
         "[error] HTTP download was truncated and could not be cached. (Recv: 600, Expected: "
         "1000)"},
        {"/fail/nolength.aac", "length=-&delay=200", ""},
        // Refused by the client from the head.
        {"/fail/badlength.aac", "length=12x&delay=200",
         "[error] HTTP response refused, its body length is invalid or ambiguous: "},
        {"/fail/notype.aac", "type=-&delay=200", ""},
        {"/fail/missing.aac", "status=404&delay=200", ""},
        // Larger than the cache keeps (65536 bytes here): refused from the head.
        {"/fail/large.aac", "size=70000&delay=200",
         "[error] Upstream response of 70000 bytes is larger than the proxy cache keeps "
         "(65536 bytes)."},
        // A length too large to count is larger than that too.
        {"/fail/huge.aac", "length=000123456789012345678901234567890&delay=200",
         "[error] Upstream response of 000123456789012345678901234567890 bytes is larger than "
         "the proxy cache keeps (65536 bytes)."},
    };
    auto cache = ProxyCache::open(settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        const std::string url = origin().url(c.path + "?" + c.query);
        // The downloading request streams; the second waits for its download.
        Requester first(io_);
        Requester waiter(io_);
        const int before = done_.load();
        fetch(*cache, first, url, {.stream = true});
        fetch(*cache, waiter, url);
        ASSERT_TRUE(waitAnswered(before + 2));
        EXPECT_EQ(first.outcome, "not found");
        EXPECT_EQ(waiter.outcome, "not found");
        ASSERT_TRUE(testpeers::runUntil(io_, [&] { return !cache->contains(url); }));
        EXPECT_TRUE(filesIn(dir_.path()).empty());
        if (!c.logLine.empty()) {
            const auto lines = log.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return boost::starts_with(line, c.logLine);
            }));
        }
        // Nothing stuck: the next request downloads again.
        EXPECT_EQ(get(*cache, url).outcome, "not found");
        EXPECT_EQ(origin().hits(c.path), 2);
        ASSERT_TRUE(testpeers::runUntil(io_, [&] { return cache->size() == 0; }));
    }
}

TEST_F(ProxyCacheTest, TheAnnouncedBodyIsCachedWhateverTheOriginSendsAfterIt) {
    struct Case {
        std::string path;
        std::string query;
        std::size_t length;  // announced
    };
    const Case cases[] = {
        // 1000 bytes sent, 400 announced, then the close.
        {"/after/more.aac", "size=1000&length=400", 400},
        // The body, then 20 MB more on a connection the origin keeps open.
        {"/after/extra.aac", "size=1000&hold=20971520", 1000},
        {"/after/open.aac", "size=1000&hold=0", 1000},
    };
    auto cache = ProxyCache::open(settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string url = origin().url(c.path + "?" + c.query);
        const Requester r = get(*cache, url);
        EXPECT_EQ(r.outcome, "miss");
        EXPECT_TRUE(r.contents == patternBody(1000).substr(0, c.length));
        EXPECT_EQ(origin().hits(c.path), 1);
    }
}

TEST_F(ProxyCacheTest, UnreachableOriginAndBadURLAreNotFound) {
    auto cache = ProxyCache::open(settings());
    const unsigned short closed = testpeers::freePortBelowEphemeralRange();
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed) + "/x.aac";
    EXPECT_EQ(get(*cache, unreachable).outcome, "not found");
    EXPECT_EQ(get(*cache, "no url at all").outcome, "not found");
    ASSERT_TRUE(testpeers::runUntil(io_, [&] { return cache->size() == 0; }));
}

TEST(ProxyCacheLifetime, MaxAgeOfTheUpstreamCacheControl) {
    struct Case {
        const char* value;  // nullptr: no field
        long seconds;
        bool logged;
    };
    const Case cases[] = {
        {"max-age=30", 30, false},
        {"public,max-age=30", 30, false},
        // A space before max-age makes it another word.
        {"public, max-age=30", 6, false},
        {"max-age=abc", 6, true},
        {"max-age=10,max-age=20", 20, false},
        {"max-age=0", 0, false},
        {"max-age==45", 45, false},
        {"max-age", 6, false},
        {"no-cache", 6, false},
        {"", 6, false},
        {nullptr, 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        LogCapture log;
        HeaderMap headers;
        if (c.value != nullptr) {
            headers["cache-control"] = c.value;
        }
        EXPECT_EQ(cacheLifetime(headers).count(), c.seconds);
        EXPECT_EQ(log.contains(std::string("[error] Upstream response had invalid Cache-Control "
                                           "header: ") +
                               (c.value ? c.value : "")),
                  c.logged);
        EXPECT_EQ(cacheExpiry(headers, 1000), 1000 + c.seconds * 1000000000LL);
    }
}

TEST_F(ProxyCacheTest, MaxAgeDecidesBetweenHitAndNewDownload) {
    auto cache = ProxyCache::open(settings());
    const std::string fresh = origin().url("/expiry/fresh.aac?cc=max-age%3D30");
    EXPECT_EQ(get(*cache, fresh).outcome, "miss");
    EXPECT_EQ(get(*cache, fresh).outcome, "hit");
    EXPECT_EQ(origin().hits("/expiry/fresh.aac"), 1);

    // Stale at once: the next request downloads again and replaces the file.
    const std::string stale = origin().url("/expiry/stale.aac?cc=max-age%3D0&size=300");
    EXPECT_EQ(get(*cache, stale).outcome, "miss");
    const Requester again = get(*cache, stale);
    EXPECT_EQ(again.outcome, "miss");
    EXPECT_EQ(again.contents, patternBody(300));
    EXPECT_EQ(origin().hits("/expiry/stale.aac"), 2);
    EXPECT_EQ(filesIn(dir_.path()).size(), 2u);
}

TEST_F(ProxyCacheTest, PlaylistIsRewrittenBeforeItBecomesTheCachedFile) {
    auto cache = ProxyCache::open(settings());
    const std::string url = origin().url(
        "/rewrite/hls.m3u8?type=audio/mpegurl%3B%20charset%3DUTF-8&delay=200&body=%23EXTM3U%0A"
        "http%3A//origin%3A8000/hls/live/segment_1_1.aac%0A");
    auto rewrite = [](std::string& text) { boost::replace_all(text, "origin:8000", "edge:80"); };
    Requester first(io_);
    Requester waiter(io_);
    fetch(*cache, first, url, {.transform = rewrite});
    fetch(*cache, waiter, url, {.transform = rewrite});
    ASSERT_TRUE(waitAnswered(2));
    const std::string key = ProxyCache::cacheKey(url, "GET");
    const std::string expected = "#EXTM3U\nhttp://edge:80/hls/live/segment_1_1.aac\n";
    EXPECT_EQ(first.outcome, "miss");
    EXPECT_EQ(first.path, "/" + key + ".m3u8");
    EXPECT_EQ(first.contents, expected);
    EXPECT_EQ(waiter.outcome, "hit");
    EXPECT_EQ(waiter.contents, expected);
    EXPECT_EQ(filesIn(dir_.path()), std::set<std::string>{key + ".m3u8"});
}

TEST_F(ProxyCacheTest, ARestartServesSegmentsFromDiskAndFetchesPlaylistsAgain) {
    const std::string segment = origin().url("/restart/segment_1_2.aac?cc=max-age%3D30");
    const std::string playlist =
        origin().url("/restart/hls.m3u8?type=audio/mpegurl&body=%23EXTM3U%0A&cc=max-age%3D30");
    {
        auto before = ProxyCache::open(settings());
        EXPECT_EQ(get(*before, segment).outcome, "miss");
        EXPECT_EQ(get(*before, playlist).outcome, "miss");
    }
    // What a stop in the middle of a download leaves, and files that are not the cache's.
    const fs::path leftover = dir_.path() / (std::string(32, 'A') + ".aac.temp");
    const fs::path foreign = dir_.path() / "notes.txt";
    const fs::path lookalike = dir_.path() / "ABC.aac";
    std::ofstream(leftover) << "partial";
    std::ofstream(foreign) << "not ours";
    std::ofstream(lookalike) << "not ours either";

    LogCapture log;
    auto after = ProxyCache::open(settings());
    EXPECT_TRUE(log.contains("[info] Rebuilding HLS cache"));
    EXPECT_EQ(after->size(), 2u);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(lookalike));

    const Requester cachedSegment = get(*after, segment);
    EXPECT_EQ(cachedSegment.outcome, "hit");
    EXPECT_EQ(cachedSegment.contents, patternBody(1000));
    EXPECT_EQ(origin().hits("/restart/segment_1_2.aac"), 1);
    EXPECT_EQ(get(*after, playlist).outcome, "miss");
    EXPECT_EQ(origin().hits("/restart/hls.m3u8"), 2);

    // Purging everything leaves the files that are not the cache's.
    after->erase(ProxyCache::cacheKey(segment, "GET"));
    after->purgeExpired();
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(lookalike));
}

TEST_F(ProxyCacheTest, PurgeDeletesExpiredObjectsButNotDownloadingOnes) {
    auto cache = ProxyCache::open(settings());
    const std::string expired = origin().url("/purge/expired.aac?cc=max-age%3D0");
    const std::string fresh = origin().url("/purge/fresh.aac?cc=max-age%3D30");
    const std::string slow = origin().url("/purge/slow.aac?cc=max-age%3D0&delay=500");
    EXPECT_EQ(get(*cache, expired).outcome, "miss");
    EXPECT_EQ(get(*cache, fresh).outcome, "miss");
    EXPECT_EQ(get(*cache, slow).outcome, "miss");

    // slow is stale too, but downloading again when the purge runs.
    Requester refetch(io_);
    const int before = done_.load();
    fetch(*cache, refetch, slow);
    ASSERT_TRUE(testpeers::runUntil(io_, [] { return origin().hits("/purge/slow.aac") == 2; }));
    cache->purgeExpired();

    EXPECT_FALSE(cache->contains(expired));
    EXPECT_FALSE(fs::exists(segmentFile(expired)));
    EXPECT_TRUE(cache->contains(fresh));
    EXPECT_TRUE(fs::exists(segmentFile(fresh)));
    EXPECT_TRUE(cache->contains(slow));
    ASSERT_TRUE(waitAnswered(before + 1));
    EXPECT_EQ(refetch.outcome, "miss");
    EXPECT_EQ(refetch.contents, patternBody(1000));
    EXPECT_EQ(cache->cachedFilePath(slow), segmentFile(slow));
}

TEST_F(ProxyCacheTest, EntryCapRefusesNewURLsAndBoundsTheRebuild) {
    auto cache = ProxyCache::open(settings(2));
    const std::string a = origin().url("/caps/a.aac?cc=max-age%3D30");
    const std::string b = origin().url("/caps/b.aac?cc=max-age%3D30");
    const std::string c = origin().url("/caps/c.aac?cc=max-age%3D30");
    EXPECT_EQ(get(*cache, a).outcome, "miss");
    EXPECT_EQ(get(*cache, b).outcome, "miss");
    LogCapture log;
    EXPECT_EQ(get(*cache, c).outcome, "not found");
    EXPECT_TRUE(log.contains("[error] Proxy cache is full (2 objects); not caching " +
                             origin().url("/caps/c.aac")));
    EXPECT_EQ(origin().hits("/caps/c.aac"), 0);
    EXPECT_EQ(cache->size(), 2u);
    // Cached objects are still served.
    EXPECT_EQ(get(*cache, a).outcome, "hit");

    // A cache that keeps fewer objects than the directory holds takes what fits and deletes
    // the rest of its own files.
    auto smaller = ProxyCache::open(settings(1));
    EXPECT_EQ(smaller->size(), 1u);
    EXPECT_EQ(filesIn(dir_.path()).size(), 1u);
}

TEST(ProxyCacheFiles, NamesOfTheCachesOwnForms) {
    const std::string key(32, 'F');
    struct Case {
        std::string name;
        bool ours;
        bool temporary;
    };
    const Case cases[] = {
        {key + ".aac", true, false},
        {key + ".m3u8", true, false},
        {key + ".unknown", true, false},
        {key + ".ts.temp", true, true},
        {key + ".unknown.temp", true, true},
        {key + ".txt", false, false},
        {key + ".aac.bak", false, false},
        {std::string(32, 'f') + ".aac", false, false},
        {std::string(31, 'F') + ".aac", false, false},
        {"index.html", false, false},
        {".temp", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseCacheFileName(c.name);
        ASSERT_EQ(parsed.has_value(), c.ours);
        if (parsed) {
            EXPECT_EQ(parsed->key, key);
            EXPECT_EQ(parsed->temporary, c.temporary);
        }
    }
    EXPECT_EQ(cacheFilePath("/cache", key, "audio/mpegurl"), "/cache/" + key + ".m3u8");
    EXPECT_EQ(cacheTempPath("/cache", key, ""), "/cache/" + key + ".unknown.temp");
    EXPECT_EQ(stripCacheDirectory("/cache/" + key + ".aac", "/cache"), "/" + key + ".aac");
    EXPECT_EQ(ProxyCache::cacheKey("http://o/x", "GET"), "549C7ED524E9A3463AD3178584AEF8E6");
    EXPECT_TRUE(ProxyCache::isProxiedPath("/hls/live/segment_1_1.aac"));
    EXPECT_FALSE(ProxyCache::isProxiedPath("/HLS/live"));
    EXPECT_FALSE(ProxyCache::isProxiedPath("/hls"));
}

TEST(ProxyCacheUpstreamRequest, OnlyThePlayersDescriptiveFieldsGoToTheOrigin) {
    const HeaderMap player = {
        {"user-agent", "player/1.0"},    {"Accept", "*/*"},
        {"accept-language", "en"},       {"x-forwarded-for", "192.0.2.1"},
        {"range", "bytes=0-"},           {"cookie", "session=secret"},
        {"authorization", "Basic eDp5"}, {"host", "edge.example"},
        {"connection", "keep-alive"},    {"icy-metadata", "1"},
    };
    const HeaderMap expected = {
        {"user-agent", "player/1.0"},
        {"Accept", "*/*"},
        {"accept-language", "en"},
        {"x-forwarded-for", "192.0.2.1"},
    };
    EXPECT_EQ(*copyUpstreamRequestHeaders(player), expected);
}

}  // namespace
