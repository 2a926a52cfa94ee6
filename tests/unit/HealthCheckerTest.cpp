// The health checker: the bandwidth arithmetic on fixture text, the relay probe against the
// recording python peer (plain and TLS, a test CA trusted through SSL_CERT_FILE), and the
// outgoing bandwidth of "lo" under loopback traffic that the test makes itself.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "HTTPPeers.h"
#include "LogCapture.h"
#include "TempDirectory.h"
#include "admin/BandwidthMeter.h"
#include "admin/HealthChecker.h"

namespace {

using namespace std::chrono_literals;
using testpeers::fieldValues;
using testpeers::peers;

// The kernel's layout, with a name longer than the 6-character column, one that only
// contains another, and an old kernel's line where a wide first counter touches the colon.
const std::string netDevFixture =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo:  123456     789    0    0    0     0          0         0   654321     987    0 "
    "   0    0     0       0          0\n"
    "  eth0: 5000000    4000    0    0    0     0          0         0  7000000    3000    0 "
    "   0    0     0       0          0\n"
    "eth0.100: 111    1    0    0    0     0          0         0      222       2    0    0 "
    "   0     0       0          0\n"
    " veth0: 333      3    0    0    0     0          0         0      444       4    0    0 "
    "   0     0       0          0\n"
    "enp0s31f6: 1 2 3 4 5 6 7 8 9999 10 11 12 13 14 15 16\n"
    "  old0:123456789 42    0    0    0     0          0         0 55555       5    0    0 "
    "   0     0       0          0\n"
    "  cut0: 1 2 3 4 5 6 7 8 9\n"
    "  bad0: 1 2 3 4 5 6 7 8 12x4 10 11 12 13 14 15 16\n";

TEST(RollingAverage, MeanOfEverySampleThenOfTheNewestFive) {
    struct Case {
        std::vector<int64_t> samples;
        float mean;
    };
    const Case cases[] = {
        {{}, 0},
        {{10}, 10},
        {{0, 13107}, 6553.5f},
        {{1, 2, 3, 4, 5}, 3},
        // From the sixth on: the newest five, not six.
        {{100, 2, 4, 6, 8, 10}, 6},
        {{100, 100, 2, 4, 6, 8, 10}, 6},
        {{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1, 2, 3, 4, 5}, 3},
    };
    for (const auto& c : cases) {
        RollingAverage average;
        for (int64_t s : c.samples) {
            average.add(s);
        }
        EXPECT_FLOAT_EQ(average.average(), c.mean) << ::testing::PrintToString(c.samples);
    }
}

TEST(NetDevFile, TransmittedBytesOfTheInterfaceNamedExactly) {
    const std::pair<const char*, int64_t> cases[] = {
        {"lo", 654321},    {"eth0", 7000000},  // not eth0.100's
        {"eth0.100", 222}, {"veth0", 444},    {"enp0s31f6", 9999},
        {"old0", 55555},   {"eth", 0},  // a prefix names no interface
        {"th0", 0},                     // nor does a part
        {"wlan0", 0},                   // absent
        {"cut0", 0},                    // too few counters
        {"bad0", 0},                    // not a number
        {"", 0},
    };
    for (auto [nic, bytes] : cases) {
        EXPECT_EQ(transmittedBytes(netDevFixture, nic), bytes) << nic;
    }
    EXPECT_EQ(transmittedBytes("", "lo"), 0);
    // Of two lines with the same name, the last whole one.
    EXPECT_EQ(transmittedBytes("a: 1 2 3 4 5 6 7 8 10 1\na: 1 2 3 4 5 6 7 8 20 1\na: 1 2\n", "a"),
              20);
}

TEST(BandwidthMeter, SamplesFromSuccessiveReadings) {
    struct Case {
        const char* what;
        std::chrono::milliseconds period;
        std::vector<int64_t> readings;
        double mbps;
        int warnings;
    };
    const Case cases[] = {
        // 131072 bytes in 10 s: 13107 bytes/s; the first reading added the initial 0.
        {"two readings", 10s, {1000000, 1131072}, 0.049999237060546875, 0},
        {"first reading", 10s, {1000000}, 0, 0},
        {"period of one second", 1s, {1000000, 1131072}, 131072.0 / 2 / 131072, 0},
        {"steady", 1s, {1, 131073, 262145, 393217, 524289, 655361, 786433}, 1.0, 0},
        // A failed read repeats the last sample; the next reading after it has no base.
        {"failed read", 1s, {1, 131073, 0, 262145, 393217}, 0.8, 1},
        // A counter that went back (wrapped or restarted) gives no negative sample.
        {"counter wrap", 1s, {1, 131073, 5, 131077}, 0.75, 0},
    };
    for (const auto& c : cases) {
        LogCapture log;
        BandwidthMeter meter(c.period);
        float mbps = -1;
        for (int64_t r : c.readings) {
            mbps = meter.addReading(r);
        }
        EXPECT_DOUBLE_EQ(mbps, static_cast<float>(c.mbps)) << c.what;
        const auto lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "[warning] Health checker: Unable to read bandwidth (bytes "
                             "transmitted)"),
                  c.warnings)
            << c.what;
    }
}

TEST(BandwidthLimit, AboveTheLimitOnly) {
    struct Case {
        float measured;
        int64_t limit;
        bool over;
    };
    const Case cases[] = {
        {100.0f, 100, false}, {100.5f, 100, true}, {5000.0f, 0, false},
        {5000.0f, -1, false}, {0.0f, 1, false},    {1.01f, 1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exceedsBandwidthLimit(c.measured, c.limit), c.over)
            << c.measured << " vs " << c.limit;
    }
}

// The TCP connections to `port` from one of `localPorts` that this process holds open: its
// socket descriptors with those ends, whatever their state. (What the peer lists includes
// the sockets whose close a busy peer has not yet noticed.)
int connectionsHeld(unsigned short port, const std::set<unsigned long>& localPorts) {
    std::set<std::string> ownSockets;  // the inode of each socket descriptor
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) {
            ownSockets.insert(target.substr(8, target.size() - 9));
        }
    }
    auto portOf = [](const std::string& address) {
        const auto colon = address.rfind(':');
        return colon == std::string::npos ? 0 : std::stoul(address.substr(colon + 1), nullptr, 16);
    };
    int held = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (ownSockets.count(inode) != 0 && portOf(remote) == port &&
                localPorts.count(portOf(local)) != 0) {
                ++held;
            }
        }
    }
    return held;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::string plainURL(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(peers().plainPort()) + path;
}

// Requests whose target begins with prefix.
size_t requestsTo(const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : peers().records(prefix)) {
        n += boost::starts_with(r["target"].get<std::string>(), prefix) ? 1 : 0;
    }
    return n;
}

size_t countLines(const LogCapture& log, const std::string& line) {
    const auto lines = log.lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

HealthCheckerSettings probeSettings(const std::string& url,
                                    std::chrono::milliseconds interval = 200ms) {
    HealthCheckerSettings settings;
    settings.rrHealthUrl = url;
    settings.checkInterval = interval;
    return settings;
}

// SSL_CERT_FILE pointed at the test CA while it lives: checkers made meanwhile trust it.
class TestCATrusted {
  public:
    TestCATrusted() {
        if (const char* value = std::getenv("SSL_CERT_FILE")) {
            saved_ = value;
        }
        setenv("SSL_CERT_FILE", (peers().certDir() / "ca.pem").c_str(), 1);
    }
    ~TestCATrusted() {
        if (saved_) {
            setenv("SSL_CERT_FILE", saved_->c_str(), 1);
        } else {
            unsetenv("SSL_CERT_FILE");
        }
    }

  private:
    std::optional<std::string> saved_;
};

TEST(HealthCheckerProbe, StateAndLogFollowEachAnswer) {
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(testpeers::freePortBelowEphemeralRange()) + "/x";
    const std::string tls = "https://127.0.0.1:" + std::to_string(peers().tlsPort());
    const std::string otherName = "https://127.0.0.1:" + std::to_string(peers().otherNamePort());
    struct Case {
        std::string url;
        bool healthy;
        std::string line;  // the failure logged, URL without its query
    };
    const std::string failed = "[error] Relay health check failed - ";
    const std::vector<Case> cases = {
        {plainURL("/ok/table-plain"), true, ""},
        {plainURL("/endless/table"), true, ""},
        {tls + "/ok/table-tls", true, ""},
        {plainURL("/missing/table"), false,
         failed + "HTTP response code: 404 from " + plainURL("/missing/table")},
        {plainURL("/unavailable/table"), false,
         failed + "HTTP response code: 503 from " + plainURL("/unavailable/table")},
        {plainURL("/notmodified/table"), false,
         failed + "HTTP response code: 304 from " + plainURL("/notmodified/table")},
        {plainURL("/temporary/table"), false,
         failed + "HTTP response code: 307 from " + plainURL("/temporary/table")},
        {plainURL("/loop/table"), false,
         failed + "HTTP response code: 302 from " + plainURL("/loop/table")},
        {plainURL("/goto/table?to=" + closed), false,
         failed + "No response from " + plainURL("/goto/table")},
        // A certificate for another name fails verification.
        {otherName + "/ok/wrong-name", false,
         failed + "No response from " + otherName + "/ok/wrong-name"},
    };
    LogCapture log;
    std::vector<std::unique_ptr<HealthChecker>> checkers;
    {
        TestCATrusted trusted;
        for (size_t i = 0; i < cases.size(); ++i) {
            checkers.push_back(std::make_unique<HealthChecker>());
        }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        checkers[i]->start(probeSettings(cases[i].url));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.url);
        HealthChecker& checker = *checkers[i];
        if (c.healthy) {
            // Healthy from the start: wait for answered probes, then nothing may have failed.
            const std::string path = c.url.substr(c.url.find('/', 8));
            EXPECT_TRUE(waitUntil([&] { return requestsTo(path) >= 3; }));
            EXPECT_TRUE(checker.isHealthy());
        } else {
            EXPECT_TRUE(waitUntil([&] { return !checker.isHealthy(); }));
            EXPECT_TRUE(waitUntil([&] { return countLines(log, c.line) >= 1; }))
                << "lines:\n"
                << ::testing::PrintToString(log.lines());
        }
    }
    for (auto& checker : checkers) {
        checker->stop();
    }
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("/ok/table-"), std::string::npos) << line;
        EXPECT_EQ(line.find("/endless/table"), std::string::npos) << line;
    }
}

TEST(HealthCheckerProbe, RecoveryIsLoggedOnce) {
    TempDirectory dir;
    const auto flag = dir.path() / "up";
    LogCapture log;
    HealthChecker checker;
    checker.start(probeSettings(plainURL("/flag/recovery?file=" + flag.string())));
    ASSERT_TRUE(waitUntil([&] { return !checker.isHealthy(); }));
    EXPECT_TRUE(waitUntil([&] {
        return countLines(log, "[error] Relay health check failed - HTTP response code: 503 from " +
                                   plainURL("/flag/recovery")) >= 1;
    }));
    std::ofstream(flag) << "up";
    ASSERT_TRUE(waitUntil([&] { return checker.isHealthy(); }));
    const size_t probes = requestsTo("/flag/recovery");
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/flag/recovery") >= probes + 3; }));
    checker.stop();
    EXPECT_TRUE(checker.isHealthy());
    EXPECT_EQ(countLines(log, "[error] Relay health check succeeded - HTTP response code: 200"),
              1u);
}

TEST(HealthCheckerProbe, StreamingURLHoldsNoConnectionOpen) {
    HealthChecker checker;
    checker.start(probeSettings(plainURL("/endless/connections"), 100ms));
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/endless/connections") >= 10; }));
    // Were each probe left reading the endless body, the checker would hold every connection
    // the peer has answered. Those still waiting for their answer are not counted: one probe
    // starts every 100 ms, and a busy peer keeps several waiting at times.
    auto answered = [] {
        std::set<unsigned long> ports;
        for (const auto& r : peers().records("/endless/connections")) {
            ports.insert(r["client_port"].get<unsigned long>());
        }
        return connectionsHeld(peers().plainPort(), ports);
    };
    int held = 0;
    EXPECT_TRUE(waitUntil([&] {
        held = answered();
        return held <= 2;
    })) << held
        << " answered connections held";
    checker.stop();
    EXPECT_TRUE(checker.isHealthy());
}

TEST(HealthCheckerProbe, RedirectLoopEndsAfterFiveRedirects) {
    LogCapture log;
    HealthChecker checker;
    // One probe in the time looked at: the first comes after 1.5 s, the next 5 s later.
    checker.start(probeSettings(plainURL("/loop/five"), 5s));
    ASSERT_TRUE(waitUntil([&] {
        return countLines(log, "[error] Relay health check failed - HTTP response code: 302 from " +
                                   plainURL("/loop/five")) == 1;
    }));
    EXPECT_EQ(requestsTo("/loop/five"), 1u + HealthChecker::maxProbeRedirects);
    EXPECT_FALSE(checker.isHealthy());
}

TEST(HealthCheckerProbe, PasswordIsSentAsBasicCredentialsWithAnEmptyUser) {
    HealthChecker with;
    HealthChecker without;
    auto settings = probeSettings(plainURL("/ok/auth-password"));
    settings.rrHealthPassword = "secret";
    with.start(settings);
    without.start(probeSettings(plainURL("/ok/auth-none")));
    ASSERT_TRUE(waitUntil([] { return requestsTo("/ok/auth-password") >= 1; }));
    ASSERT_TRUE(waitUntil([] { return requestsTo("/ok/auth-none") >= 1; }));
    with.stop();
    without.stop();
    for (const auto& r : peers().records("/ok/auth-password")) {
        EXPECT_EQ(fieldValues(r, "authorization"),
                  std::vector<std::string>{"Basic OnNlY3JldA=="});  // ":secret"
    }
    for (const auto& r : peers().records("/ok/auth-none")) {
        EXPECT_TRUE(fieldValues(r, "authorization").empty());
    }
}

TEST(HealthCheckerProbe, StopAbandonsAProbeUnderWay) {
    auto checker = std::make_unique<HealthChecker>();
    checker->start(probeSettings(plainURL("/silent/stop")));
    ASSERT_TRUE(waitUntil([] { return requestsTo("/silent/stop") >= 1; }));
    // The peer never answers: stop and destruction must not wait for the probe.
    checker->stop();
    checker->stop();
    checker.reset();
    HealthChecker neverStarted;
    neverStarted.stop();
    EXPECT_TRUE(neverStarted.isHealthy());
}

TEST(HealthCheckerBandwidth, InterfaceMissingFromTheFileIsWarnedAbout) {
    TempDirectory dir;
    const auto file = dir.path() / "dev";
    std::ofstream(file) << netDevFixture;
    LogCapture log;
    HealthChecker checker;
    HealthCheckerSettings settings;
    settings.nic = "eth";  // only a prefix of names in the file
    settings.checkInterval = 100ms;
    settings.netDevPath = file.string();
    checker.start(settings);
    EXPECT_TRUE(waitUntil([&] {
        return countLines(log,
                          "[warning] Health checker: Unable to read bandwidth (bytes "
                          "transmitted)") >= 2;
    }));
    checker.stop();
    EXPECT_EQ(checker.bandwidthMbps(), 0.0f);
    EXPECT_TRUE(checker.isHealthy());  // no health URL: no probe
}

// A loopback TCP connection through which one thread sends a steady number of bytes per
// second and another reads them.
class LoopbackTraffic {
  public:
    explicit LoopbackTraffic(int64_t bytesPerSecond) : rate_(bytesPerSecond) {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = testpeers::loopbackAddress(0);
        socklen_t length = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            throw std::runtime_error("loopback listener failed");
        }
        sender_ = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(sender_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("loopback connect failed");
        }
        receiver_ = accept(listener, nullptr, nullptr);
        close(listener);
        reading_ = std::thread([this] {
            std::vector<char> buffer(1 << 16);
            while (read(receiver_, buffer.data(), buffer.size()) > 0) {
            }
        });
        sending_ = std::thread([this] {
            const std::vector<char> chunk(1 << 16, 'z');
            const auto begin = std::chrono::steady_clock::now();
            int64_t sent = 0;
            while (!done_) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - begin);
                if (sent < rate_ * elapsed.count() / 1000000) {
                    const ssize_t n = write(sender_, chunk.data(), chunk.size());
                    if (n <= 0) {
                        break;
                    }
                    sent += n;
                } else {
                    std::this_thread::sleep_for(2ms);
                }
            }
            shutdown(sender_, SHUT_WR);
        });
    }
    ~LoopbackTraffic() {
        done_ = true;
        sending_.join();
        reading_.join();
        close(sender_);
        close(receiver_);
    }

  private:
    int64_t rate_;
    int sender_ = -1;
    int receiver_ = -1;
    std::atomic<bool> done_{false};
    std::thread reading_;
    std::thread sending_;
};

TEST(HealthCheckerBandwidth, LoopbackTrafficIsMeasured) {
    // Loopback traffic of our own, so that "lo" of the kernel's own statistics file is busy on
    // a quiet machine too. How much the checker finds depends on what else the machine sends
    // and on when its checks run, so only that it finds traffic is certain; the arithmetic is
    // the next test's.
    LoopbackTraffic traffic(8 << 20);
    HealthChecker checker;
    HealthCheckerSettings settings;
    settings.nic = "lo";
    settings.checkInterval = 200ms;
    checker.start(settings);
    EXPECT_TRUE(waitUntil([&] { return checker.bandwidthMbps() > 0; }, 60s));
    checker.stop();
}

// A named pipe in place of the statistics file: each check's read waits for the text the test
// writes next, so the test decides every reading whatever the machine's load.
class NetDevPipe {
  public:
    explicit NetDevPipe(std::filesystem::path path) : path_(std::move(path)) {
        if (mkfifo(path_.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
    }
    // Hands the next reader a statistics file where "lo" has sent `transmitted` bytes, and
    // waits until that reader has let go of the pipe, so that the next text goes to the next
    // check rather than to the same read; false when no check came within the limit.
    bool serve(int64_t transmitted, std::chrono::milliseconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        int fd = -1;
        // Opening for writing without blocking fails until a reader has the pipe open.
        while ((fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        const std::string text = "Inter-| head\n face | head\n    lo: 1 2 3 4 5 6 7 8 " +
                                 std::to_string(transmitted) + " 9 10 11 12 13 14 15\n";
        bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
        // Held open until the reader has taken every byte (its descriptor is in place by
        // then), so that the reader's end of file comes after the text, and then closed.
        written = written && waitUntil(
                                 [fd] {
                                     int unread = 0;
                                     return ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
                                 },
                                 limit);
        close(fd);
        return written && waitUntil([this] { return !heldOpen(); }, limit);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    // Whether a descriptor of this process (the checker's read) has the pipe open.
    bool heldOpen() const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(entry.path(), linkError) == path_) {
                return true;
            }
        }
        return false;
    }

    std::filesystem::path path_;
};

TEST(HealthCheckerBandwidth, ReadingsOfTheInterfaceGiveTheMeasureComparedWithTheLimit) {
    TempDirectory dir;
    NetDevPipe netDev(dir.path() / "net-dev");
    HealthChecker checker;
    HealthCheckerSettings settings;
    settings.nic = "lo";
    settings.netDevPath = netDev.path().string();
    settings.checkInterval = 100ms;
    checker.start(settings);
    // A check under way waits for the pipe: at the end, on every path, it is served until the
    // checker has stopped.
    struct StopServed {
        HealthChecker& checker;
        NetDevPipe& netDev;
        ~StopServed() {
            std::atomic<bool> stopped{false};
            std::thread unblock([&] {
                while (!stopped) {
                    netDev.serve(0, 10ms);
                }
            });
            checker.stop();
            stopped = true;
            unblock.join();
        }
    } stopServed{checker, netDev};
    // 13,107,200 bytes a 100 ms period: 1000 Mbit/s (2^20 bits) once the newest five samples
    // are all whole periods (the first reading has no sample before it).
    constexpr int64_t perPeriod = 13107200;
    for (int64_t reading = 0; reading < 7; ++reading) {
        ASSERT_TRUE(netDev.serve(1000 + reading * perPeriod)) << "reading " << reading;
    }
    EXPECT_TRUE(waitUntil([&] { return checker.bandwidthMbps() == 1000.0f; }))
        << checker.bandwidthMbps();
    EXPECT_TRUE(checker.isOverCapacity(999));
    EXPECT_FALSE(checker.isOverCapacity(1000));  // equal is not above
    EXPECT_FALSE(checker.isOverCapacity(0));     // no limit
}

}  // namespace
