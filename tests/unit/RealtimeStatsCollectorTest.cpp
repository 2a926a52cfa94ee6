/*
 * Tests the listen-duration statistics: first the pure key helpers, then a RealtimeStatsCollector
 * running on one io_context against a real Redis peer started by each test. The fixture builds
 * settings and collectors. It starts queries whose done or unavailable callback marks a shared
 * QueryOutcome, and it runs the context until a condition or a log line appears. Tests record
 * durations and read the one-day and seven-day totals back into a form. Keys, TTLs and log lines
 * are checked through the peer's command line client and a log capture, including when the peer is
 * down, paused, killed, refuses the password or cannot be resolved.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "LogCapture.h"
#include "RedisPeer.h"
#include "RunUntil.h"
#include "stats/RealtimeStatsCollector.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testpeers::RedisPeer;
using testpeers::runUntil;
using form_t = RealtimeStatsCollector::form_t;

// Every RedisPeer is started with this password, and settings() passes it by default, so
// collectors authenticate unless a test passes another password.
const std::string kPassword = "redis-test-secret";

// The cases fit day-of-year minus days ago, wrapped modulo 365. For example, {0, 1} gives -1,
// which wraps to 364, and {10, 3} gives 7.
TEST(ListenDurationKeyTest, DaySlotsWrapAroundTheYear) {
    struct Case {
        int dayOfYear;
        int daysAgo;
        int slot;
    };
    for (const auto& c : std::vector<Case>{{0, 0, 0},
                                           {0, 1, 364},
                                           {0, 6, 359},
                                           {365, 0, 0},  // 31 December of a leap year
                                           {364, 0, 364},
                                           {42, 0, 42},
                                           {10, 3, 7}}) {
        EXPECT_EQ(listenDurationDaySlot(c.dayOfYear, c.daysAgo), c.slot)
            << c.dayOfYear << " - " << c.daysAgo;
    }
    // The key joins mount, address and user agent with '^', then adds 'd' and the slot. In the
    // second call, day 1 minus 2 days wraps to d364.
    EXPECT_EQ(listenDurationKey({"/live", "10.0.0.5", "VLC"}, 42, 0), "/live^10.0.0.5^VLC^d42");
    EXPECT_EQ(listenDurationKey({"/live", "10.0.0.5", "VLC"}, 1, 2), "/live^10.0.0.5^VLC^d364");
}

TEST(ListenDurationKeyTest, LongUserAgentsAreCutOnACharacterBoundary) {
    // Day 5 with 0 days ago always gives slot 5, so the suffix is a fixed 3 bytes and the prefix a
    // fixed 5.
    auto agentInKey = [](const std::string& agent) {
        std::string key = listenDurationKey({"/m", "a", agent}, 5, 0);
        return key.substr(5, key.size() - 5 - 3);  // between "/m^a^" and "^d5"
    };
    const std::string exact(kMaxKeyUserAgentBytes, 'x');
    EXPECT_EQ(agentInKey(exact), exact);
    // Bytes past the limit are dropped.
    EXPECT_EQ(agentInKey(exact + "tail"), exact);
    // A two-byte character across the limit goes whole.
    const std::string before(kMaxKeyUserAgentBytes - 1, 'x');
    // The first byte of the two-byte character would still fit within kMaxKeyUserAgentBytes, but
    // keeping it would split the character. So only the kMaxKeyUserAgentBytes - 1 ASCII bytes
    // remain.
    EXPECT_EQ(agentInKey(before + "\xc3\xa9" + "more"), before);
    // An agent under the limit is kept unchanged, spaces and slashes included.
    EXPECT_EQ(agentInKey("VLC/3.0.18 LibVLC/3.0.18"), "VLC/3.0.18 LibVLC/3.0.18");
}

// How one query ended.
struct QueryOutcome {
    // Set by the done callback of queryListenDurations.
    bool done = false;
    // Set by the unavailable callback.
    bool unavailable = false;
    // True once either callback has run; the tests wait on this with runUntil.
    bool finished() const { return done || unavailable; }
};

// One io_context carries every collector a test makes, and LogCapture collects what they log for
// the assertions.
class RealtimeStatsCollectorTest : public ::testing::Test {
  protected:
    // Points at the loopback peer with a 50 ms retry delay, which keeps reconnection waits short.
    RedisSettings settings(unsigned short port, const std::string& password = kPassword) {
        RedisSettings s;
        s.hostname = "127.0.0.1";
        s.port = port;
        s.authPassword = password;
        s.retryDelay = 50ms;
        return s;
    }

    // The connection completes only while the context runs, so tests wait with runUntil before
    // relying on it.
    std::shared_ptr<RealtimeStatsCollector> collector(const RedisSettings& s) {
        auto c = std::make_shared<RealtimeStatsCollector>(context.get_executor());
        c->connectIfConfigured(s);
        return c;
    }

    // The callbacks capture the shared outcome, so it outlives this call whenever they run. The
    // form is shared so the collector can fill it after the call has returned.
    std::shared_ptr<QueryOutcome> startQuery(RealtimeStatsCollector& c, const ListenerKey& who,
                                             std::shared_ptr<form_t> form) {
        auto outcome = std::make_shared<QueryOutcome>();
        c.queryListenDurations(
            who, std::move(form), [outcome] { outcome->done = true; },
            [outcome] { outcome->unavailable = true; });
        return outcome;
    }

    // Runs a query to its end; the form it filled (or left alone).
    std::pair<QueryOutcome, form_t> query(RealtimeStatsCollector& c, const ListenerKey& who) {
        // The unrelated seed entry lets a test see whether the collector added the two duration
        // fields or left the form as it was.
        auto form = std::make_shared<form_t>(form_t{{"action", "listener_add"}});
        auto outcome = startQuery(c, who, form);
        // EXPECT rather than ASSERT because ASSERT only works in functions returning void. An
        // unfinished query still returns its outcome as it stands.
        EXPECT_TRUE(runUntil(context, [&] { return outcome->finished(); }));
        return {*outcome, *form};
    }

    bool waitForLog(const std::string& line) {
        // Returns runUntil's result, so a test can ASSERT on the line having appeared.
        return runUntil(context, [&] { return log.contains(line); });
    }

    // Counts lines rather than testing presence, so a test can wait for a second connection loss
    // or require a message exactly once.
    size_t logLinesContaining(const std::string& text) const {
        size_t n = 0;
        for (const auto& line : log.lines()) {
            n += line.find(text) != std::string::npos;
        }
        return n;
    }

    // Collector log lines carry the id of the thread that wrote them. The context runs on the
    // test's own thread, so gettid() here gives that same id.
    std::string thread(const std::string& message) const {
        return fmt::format("Thread {}: {}", gettid(), message);
    }

    LogCapture log;
    asio::io_context context;
};

// The form given to a query when a test checks that a failure leaves it as it was.
const form_t kUntouched = {{"action", "listener_add"}};

TEST_F(RealtimeStatsCollectorTest, RecordsWholeSecondsInTodaysKeyWithAWeekOfExpiry) {
    RedisPeer redis(kPassword);
    // Written before connecting so the end of the test can show that no command emptied the
    // database.
    redis.cli({"SET", "sentinel", "kept"});
    auto stats = collector(settings(redis.port()));
    EXPECT_FALSE(stats->isDisabled());
    // ASSERT because every later step needs the connection.
    ASSERT_TRUE(waitForLog("[info] " + thread("Connected to Redis.")));
    EXPECT_TRUE(log.contains("[info] " + thread("Connecting to Redis.")));

    const ListenerKey vlc{"/live", "10.0.0.5", "VLC/3.0.18"};
    const ListenerKey brief{"/live", "10.0.0.6", "curl"};
    // A user agent trying to end the command and start another one.
    const ListenerKey injecting{"/live", "10.0.0.7", "x\r\nFLUSHALL\r\nSET a b"};
    // The 59.9 and 3.2 seconds are kept as whole seconds and summed: 59 + 3 = 62, the value both
    // the query and GET read.
    stats->recordListenDuration(vlc, 59.9f);
    stats->recordListenDuration(vlc, 3.2f);
    // These short recordings create no key at all, as the EXISTS check below shows.
    stats->recordListenDuration(brief, 1.0f);
    stats->recordListenDuration(brief, 0.5f);
    stats->recordListenDuration(injecting, 4.0f);
    // Replies come in command order: once the query is answered, the writes are done.
    auto [outcome, form] = query(*stats, vlc);
    EXPECT_TRUE(outcome.done);
    EXPECT_EQ(form.at("listener-duration-1day"), "62");

    // The two-argument form takes days ago, counted from today.
    const std::string key = listenDurationKey(vlc, 0);
    EXPECT_EQ(redis.cli({"GET", key}), "62");
    int ttl = std::stoi(redis.cli({"TTL", key}));
    // 604800 s is seven days. The 600 s margin below it allows for the time between the write and
    // the TTL read.
    EXPECT_LE(ttl, 604800);
    EXPECT_GT(ttl, 604800 - 600);
    EXPECT_EQ(redis.cli({"EXISTS", listenDurationKey(brief, 0)}), "0");
    // The agent holding CR LF ends up as part of one key that holds 4. Neither FLUSHALL nor SET
    // ran: sentinel survives and key a is absent.
    EXPECT_EQ(redis.cli({"GET", listenDurationKey(injecting, 0)}), "4");
    EXPECT_EQ(redis.cli({"GET", "sentinel"}), "kept");
    EXPECT_EQ(redis.cli({"EXISTS", "a"}), "0");
}

TEST_F(RealtimeStatsCollectorTest, QueryGivesTodayAndTheLastSevenDays) {
    RedisPeer redis(kPassword);
    const ListenerKey who{"/live", "10.0.0.5", "VLC"};
    const ListenerKey other{"/live", "10.0.0.5", "Winamp"};
    const ListenerKey lateStarter{"/jazz", "10.0.0.9", "VLC"};
    // Seeded straight into the peer before the collector connects, so the queries read only these
    // values.
    for (const auto& [listener, daysAgo, value] :
         std::vector<std::tuple<ListenerKey, int, std::string>>{
             {who, 0, "10"},
             {who, 1, "not a number"},  // counts nothing
             {who, 2, "20"},
             {who, 6, "30"},
             {who, 7, "1000"},  // a week ago: outside the window
             {other, 0, "500"},
             {lateStarter, 3, "7"}}) {
        redis.cli({"SET", listenDurationKey(listener, daysAgo), value});
    }
    auto stats = collector(settings(redis.port()));
    ASSERT_TRUE(runUntil(context, [&] { return stats->isConnected(); }));

    auto [outcome, form] = query(*stats, who);
    EXPECT_TRUE(outcome.done);
    // The week is 10 + 20 + 30 = 60. The unparsable day adds nothing, the day 7 value is outside
    // the window, and the other agent's 500 is under a different key.
    EXPECT_EQ(form, (form_t{{"action", "listener_add"},
                            {"listener-duration-1day", "10"},
                            {"listener-duration-7day", "60"}}));

    auto [outcome2, form2] = query(*stats, lateStarter);
    EXPECT_TRUE(outcome2.done);
    // A listener with nothing today still gets both fields: 0 for today, and the day-3 value 7 for
    // the week.
    EXPECT_EQ(form2.at("listener-duration-1day"), "0");
    EXPECT_EQ(form2.at("listener-duration-7day"), "7");
}

TEST_F(RealtimeStatsCollectorTest, RedisDownFailsQueriesAtOnceUntilItComesBack) {
    // The peer is not started, so connecting fails until start() is called.
    RedisPeer redis(kPassword, testpeers::freePortBelowEphemeralRange(), false);
    auto stats = collector(settings(redis.port()));
    ASSERT_TRUE(waitForLog("[error] " + thread("Redis connect failed. Retrying..")));

    auto form = std::make_shared<form_t>(kUntouched);
    auto outcome = startQuery(*stats, {"/live", "1.2.3.4", "VLC"}, form);
    EXPECT_TRUE(outcome->unavailable);  // from inside the call, nothing sent
    EXPECT_FALSE(outcome->done);
    EXPECT_EQ(*form, kUntouched);
    stats->recordListenDuration({"/live", "1.2.3.4", "VLC"}, 30.0f);

    // The connection is tried again by itself, and AUTH is sent on each new connection.
    redis.start();
    ASSERT_TRUE(waitForLog("[info] " + thread("Connected to Redis.")));
    // This succeeds only if the new connection authenticated, since the peer demands the password.
    EXPECT_TRUE(query(*stats, {"/live", "1.2.3.4", "VLC"}).first.done);
    EXPECT_EQ(redis.cli({"DBSIZE"}), "0");  // the recording while down was dropped

    redis.kill();
    // Waits for exactly one loss line. The earlier failure was logged as a connect failure, so the
    // kill gives the first loss.
    ASSERT_TRUE(runUntil(context, [&] {
        return logLinesContaining(thread("Redis connection lost. Error code: ")) == 1;
    }));
    // With the peer still down, queries fail again.
    EXPECT_TRUE(query(*stats, {"/live", "1.2.3.4", "VLC"}).first.unavailable);
    redis.start();
    ASSERT_TRUE(runUntil(context, [&] { return stats->isConnected(); }));
    auto [again, filled] = query(*stats, {"/live", "1.2.3.4", "VLC"});
    EXPECT_TRUE(again.done);
    // Nothing was recorded for this listener, so the week field is 0 rather than missing.
    EXPECT_EQ(filled.at("listener-duration-7day"), "0");
}

TEST_F(RealtimeStatsCollectorTest, StalledRedisHoldsNoQueryPastItsDeadline) {
    RedisPeer redis(kPassword);
    auto capped = collector(settings(redis.port()));  // the 500 ms default
    RedisSettings patient = settings(redis.port());
    // An hour for both deadlines keeps this collector waiting for as long as the test lasts.
    patient.queryTimeout = 1h;
    patient.replyTimeout = 1h;
    auto waiting = collector(patient);
    const ListenerKey who{"/live", "10.0.0.5", "VLC"};
    ASSERT_TRUE(runUntil(context, [&] { return capped->isConnected() && waiting->isConnected(); }));
    ASSERT_TRUE(query(*capped, who).first.done);  // both authenticated
    ASSERT_TRUE(query(*waiting, who).first.done);

    // From here on, the peer holds both connections open without replying.
    redis.pause();
    auto cappedForm = std::make_shared<form_t>(kUntouched);
    auto waitingForm = std::make_shared<form_t>(kUntouched);
    auto cappedOutcome = startQuery(*capped, who, cappedForm);
    auto waitingOutcome = startQuery(*waiting, who, waitingForm);
    ASSERT_TRUE(runUntil(context, [&] { return cappedOutcome->finished(); }));
    // The capped collector gives up at its query deadline, reports unavailable and leaves the form
    // alone.
    EXPECT_TRUE(cappedOutcome->unavailable);
    EXPECT_EQ(*cappedForm, kUntouched);
    EXPECT_FALSE(waitingOutcome->finished());  // only a reply or a loss can end it

    // Killed mid-query: the lost connection ends the query that was still waiting.
    redis.kill();
    ASSERT_TRUE(runUntil(context, [&] { return waitingOutcome->finished(); }));
    EXPECT_TRUE(waitingOutcome->unavailable);
    EXPECT_EQ(*waitingForm, kUntouched);
    EXPECT_TRUE(runUntil(context, [&] {
        // Two loss lines, one for each collector's connection to the killed peer.
        return logLinesContaining(thread("Redis connection lost. Error code: ")) == 2;
    }));
}

TEST_F(RealtimeStatsCollectorTest, HungRedisIsDetectedByTheReplyDeadlineAndReconnected) {
    RedisPeer redis(kPassword);
    RedisSettings s = settings(redis.port());
    // Short enough to be waited for, long enough for a real Redis on a loaded machine.
    s.replyTimeout = 3s;
    auto stats = collector(s);
    const ListenerKey who{"/live", "10.0.0.5", "VLC"};
    ASSERT_TRUE(runUntil(context, [&] { return stats->isConnected(); }));
    ASSERT_TRUE(query(*stats, who).first.done);

    // Stopped: the kernel keeps the connection and takes the bytes, nobody answers. A
    // recording (whose replies nobody waits for) is enough to find out.
    redis.pause();
    stats->recordListenDuration(who, 30.0f);
    // The reply deadline turns the silence into a loss, logged as timed out and followed by
    // reconnecting.
    ASSERT_TRUE(runUntil(context, [&] {
        return log.contains("[error] " +
                            thread("Redis connection lost. Error code: Connection timed out. "
                                   "Reconnecting..."));
    }));
    redis.resume();
    // Two lines: the first connection and the one made after resume.
    ASSERT_TRUE(runUntil(context, [&] { return logLinesContaining("Connected to Redis.") == 2; }));
    EXPECT_TRUE(query(*stats, who).first.done);
}

TEST_F(RealtimeStatsCollectorTest, WrongPasswordIsLoggedAndQueriesFailCleanly) {
    RedisPeer redis(kPassword);
    auto stats = collector(settings(redis.port(), "not-the-password"));
    const ListenerKey who{"/live", "10.0.0.5", "VLC"};
    // The socket connects even though AUTH will be refused, so isConnected turns true.
    ASSERT_TRUE(runUntil(context, [&] { return stats->isConnected(); }));
    stats->recordListenDuration(who, 12.0f);
    auto [outcome, form] = query(*stats, who);
    EXPECT_TRUE(outcome.unavailable);
    EXPECT_EQ(form, kUntouched);  // unknown totals are left out, not sent as 0
    // The error is logged once, with the server's WRONGPASS reply. The password itself appears in
    // no log line.
    EXPECT_EQ(logLinesContaining("[error] Unable to authenticate with Redis: WRONGPASS "), 1u);
    EXPECT_EQ(logLinesContaining("not-the-password"), 0u);
    // The unauthenticated server refused the recording, so no key was written.
    EXPECT_EQ(redis.cli({"EXISTS", listenDurationKey(who, 0)}), "0");
}

TEST_F(RealtimeStatsCollectorTest, UnresolvableHostIsTriedAgain) {
    RedisSettings s = settings(6379);
    // The .invalid top-level domain is reserved and never resolves, so every attempt fails at name
    // resolution.
    s.hostname = "redis.invalid";
    auto stats = collector(s);
    const std::string failure = thread("Redis failed: resolve - ");
    // At least two failure lines show that resolution is retried rather than abandoned.
    ASSERT_TRUE(runUntil(context, [&] { return logLinesContaining(failure) >= 2; }));
    EXPECT_FALSE(stats->isDisabled());
    auto outcome = startQuery(*stats, {"/live", "a", "b"}, std::make_shared<form_t>());
    EXPECT_TRUE(outcome->unavailable);
}

TEST_F(RealtimeStatsCollectorTest, OneCollectorPerThreadAndNoneWithoutAHost) {
    auto onAThread = [&] {
        // Within one thread, both calls give the same collector. The empty settings of the first
        // call have no host, so it stays disabled even after the second call passes a port.
        auto first = RealtimeStatsCollector::threadInstance(context.get_executor(), {});
        auto second = RealtimeStatsCollector::threadInstance(context.get_executor(), settings(1));
        EXPECT_EQ(first, second);
        EXPECT_TRUE(first->isDisabled());
        EXPECT_FALSE(first->isConnected());
        auto outcome = startQuery(*first, {"/live", "a", "b"}, std::make_shared<form_t>());
        EXPECT_TRUE(outcome->unavailable);
        return first;
    };
    std::shared_ptr<RealtimeStatsCollector> one;
    std::shared_ptr<RealtimeStatsCollector> other;
    // Each std::thread gets its own instance, so the two results differ.
    std::thread([&] { one = onAThread(); }).join();
    std::thread([&] { other = onAThread(); }).join();
    ASSERT_TRUE(one && other);
    EXPECT_NE(one, other);
    // A disabled collector writes nothing about Redis to the log.
    EXPECT_EQ(logLinesContaining("Redis"), 0u);
}

}  // namespace
