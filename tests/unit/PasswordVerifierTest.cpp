#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "RunUntil.h"
#include "foundation/LoginAddressTable.h"
#include "foundation/PasswordHash.h"
#include "foundation/PasswordVerifier.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testpeers::runUntil;

// A hash that is cheap to verify, for the cases that do not measure the cost.
std::string cheapHash(const std::string& password, const std::string& salt) {
    return hashPasswordWithSalt(password, salt, 1000);
}

// One check as the caller saw it.
struct Answer {
    std::optional<PasswordCheck> result;
    bool inside = false;  // answered before verify() returned
    std::thread::id thread;
};

// Any hash text: FakeDerivation decides, not the text.
const std::string kHashed = hashPasswordWithSalt("right", "fakefakefakefakefake01", 1000);

// Polls until done() holds, with a generous limit.
template <typename Done>
bool waitFor(Done done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// The verifier's clock, moved by the test alone.
class ManualClock {
  public:
    PasswordVerifier::Clock::time_point now() const {
        return PasswordVerifier::Clock::time_point(std::chrono::nanoseconds(ns_.load()));
    }
    void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }
    std::function<PasswordVerifier::Clock::time_point()> hook() {
        return [this] { return now(); };
    }

  private:
    std::atomic<int64_t> ns_{std::chrono::nanoseconds(1h).count()};
};

// Stands in for the key derivation: "right" and "hold-right" match; a password starting with
// "hold" waits until the gate opens. Notes the passwords it checked, in order.
class FakeDerivation {
  public:
    PasswordVerifier::Hooks hooks(ManualClock* clock = nullptr) {
        PasswordVerifier::Hooks hooks{
            .matchesHash = [this](const std::string&,
                                  const std::string& given) { return matches(given); },
            .now = {}};
        if (clock != nullptr) {
            hooks.now = clock->hook();
        }
        return hooks;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitRan(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return ran_.size() >= count; });
    }
    std::vector<std::string> ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

  private:
    bool matches(const std::string& given) {
        std::unique_lock lock(mutex_);
        ran_.push_back(given);
        changed_.notify_all();
        if (given.starts_with("hold")) {
            changed_.wait(lock, [&] { return open_; });
        }
        return given == "right" || given == "hold-right";
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::string> ran_;
};

class PasswordVerifierTest : public ::testing::Test {
  protected:
    std::shared_ptr<Answer> start(PasswordVerifier& verifier, const std::string& configured,
                                  const std::string& given,
                                  const std::string& address = "192.0.2.1") {
        return startWith(verifier, {configured, given, address});
    }
    std::shared_ptr<Answer> startWith(PasswordVerifier& verifier, PasswordCheckRequest request) {
        auto answer = std::make_shared<Answer>();
        auto returned = std::make_shared<bool>(false);
        verifier.verify(std::move(request), context.get_executor(),
                        [answer, returned](PasswordCheck result) {
                            answer->result = result;
                            answer->inside = !*returned;
                            answer->thread = std::this_thread::get_id();
                        });
        *returned = true;
        return answer;
    }
    // Starts a check that keeps the pool's one thread busy until the derivation's gate opens,
    // and waits until it runs (after `before` checks that ran already).
    std::shared_ptr<Answer> occupyPool(PasswordVerifier& verifier, FakeDerivation& derivation,
                                       size_t before = 0) {
        auto running = start(verifier, kHashed, "hold", "192.0.2.1");
        EXPECT_TRUE(derivation.waitRan(before + 1));
        return running;
    }
    // One thread, and one check waiting or running per address, of `places` in all.
    static PasswordVerifier::Limits oneCheckPerAddress(size_t places) {
        PasswordVerifier::Limits limits;
        limits.threads = 1;
        limits.maxPerAddress = 1;
        limits.maxWaiting = places;
        return limits;
    }
    // Sends the password from each of the addresses in turn, the clock moving a millisecond
    // between two asks.
    std::vector<std::shared_ptr<Answer>> askFromEach(PasswordVerifier& verifier, ManualClock& clock,
                                                     const std::vector<std::string>& addresses,
                                                     const std::string& given) {
        std::vector<std::shared_ptr<Answer>> answers;
        for (const std::string& address : addresses) {
            answers.push_back(start(verifier, kHashed, given, address));
            clock.advance(1ms);
        }
        return answers;
    }
    // Runs a check to its end on this thread's context.
    Answer check(PasswordVerifier& verifier, const std::string& configured,
                 const std::string& given, const std::string& address = "192.0.2.1") {
        auto answer = start(verifier, configured, given, address);
        EXPECT_TRUE(runUntil(context, [&] { return answer->result.has_value(); }));
        return *answer;
    }

    asio::io_context context;
};

TEST_F(PasswordVerifierTest, PlainAndEmptyPasswordsAreComparedAtOnce) {
    PasswordVerifier verifier;
    const std::string emptyHashed = cheapHash("", "emptyemptyemptyempty01");
    struct Case {
        const char* configured;
        const char* given;
        PasswordCheck expected;
    } cases[] = {
        {"hackme", "hackme", PasswordCheck::Accepted},
        {"hackme", "hackm", PasswordCheck::Rejected},
        {"hackme", "hackme ", PasswordCheck::Rejected},
        {"", "", PasswordCheck::Rejected},  // nothing configured never matches
        {"pbkdf2_sha256", "pbkdf2_sha256", PasswordCheck::Accepted},  // not a hash: plain text
        // Nothing given never matches, not even the hash of the empty text.
        {emptyHashed.c_str(), "", PasswordCheck::Rejected},
        {kHashed.c_str(), "", PasswordCheck::Rejected},
    };
    for (const Case& c : cases) {
        auto answer = start(verifier, c.configured, c.given);
        ASSERT_TRUE(answer->result.has_value()) << c.configured;
        EXPECT_EQ(*answer->result, c.expected) << c.configured << " / " << c.given;
        EXPECT_TRUE(answer->inside);
    }
}

TEST_F(PasswordVerifierTest, HashedPasswordIsVerifiedOffTheCallersThread) {
    PasswordVerifier verifier;
    // The real cost: hundreds of milliseconds of key derivation.
    const std::string configured = hashPassword("s3cret");
    std::vector<std::string> order;
    auto answer = std::make_shared<Answer>();
    verifier.verify({configured, "s3cret", "192.0.2.1"}, context.get_executor(),
                    [&order, answer](PasswordCheck result) {
                        answer->result = result;
                        answer->thread = std::this_thread::get_id();
                        order.push_back("answer");
                    });
    // The context's thread stays free meanwhile: a timer due long before the derivation ends
    // fires first.
    asio::steady_timer tick(context, 1ms);
    tick.async_wait([&order](const boost::system::error_code&) { order.push_back("tick"); });
    ASSERT_TRUE(runUntil(context, [&] { return answer->result.has_value(); }));
    EXPECT_EQ(*answer->result, PasswordCheck::Accepted);
    EXPECT_EQ(answer->thread, std::this_thread::get_id());  // posted back to the caller
    EXPECT_EQ(order, (std::vector<std::string>{"tick", "answer"}));

    Answer wrong = check(verifier, configured, "S3cret");
    EXPECT_EQ(*wrong.result, PasswordCheck::Rejected);
    EXPECT_FALSE(wrong.inside);
}

TEST_F(PasswordVerifierTest, VerifiedPairsAreRememberedButNoOtherPasswordPasses) {
    PasswordVerifier::Limits limits;
    limits.maxRemembered = 2;
    PasswordVerifier verifier(limits);
    const std::string first = cheapHash("one", "saltsaltsaltsaltsalt01");
    const std::string second = cheapHash("two", "saltsaltsaltsaltsalt02");
    const std::string third = cheapHash("three", "saltsaltsaltsaltsalt03");
    const std::string firstAgain = cheapHash("one", "saltsaltsaltsaltsalt04");

    Answer paid = check(verifier, first, "one");
    EXPECT_EQ(*paid.result, PasswordCheck::Accepted);
    EXPECT_FALSE(paid.inside);
    // The returning client does not pay again, from any address.
    for (const char* address : {"192.0.2.1", "198.51.100.9"}) {
        Answer again = check(verifier, first, "one", address);
        EXPECT_EQ(*again.result, PasswordCheck::Accepted);
        EXPECT_TRUE(again.inside);
    }
    // What was remembered is the pair: another password, or the same password against
    // another configured hash, is verified in full.
    struct Case {
        std::string configured;
        std::string given;
        PasswordCheck expected;
    } cases[] = {
        {first, "one ", PasswordCheck::Rejected},
        {first, "On", PasswordCheck::Rejected},
        {firstAgain, "one", PasswordCheck::Accepted},
        {second, "one", PasswordCheck::Rejected},
    };
    for (const Case& c : cases) {
        Answer answer = check(verifier, c.configured, c.given, "203.0.113.1");
        EXPECT_EQ(*answer.result, c.expected) << c.given;
        EXPECT_FALSE(answer.inside) << c.given;
    }

    // Bounded: after two more pairs, the least recently used one is gone.
    EXPECT_TRUE(check(verifier, first, "one").inside);
    check(verifier, second, "two");
    check(verifier, third, "three");
    EXPECT_FALSE(check(verifier, first, "one").inside);
    EXPECT_TRUE(check(verifier, third, "three").inside);
}

TEST_F(PasswordVerifierTest, FailuresFromOneAddressBackOff) {
    PasswordVerifier::Limits limits;
    limits.freeFailures = 2;
    limits.firstBackoff = 300ms;
    limits.maxBackoff = 300ms;
    PasswordVerifier verifier(limits);
    const std::string configured = cheapHash("right", "backoffbackoffbackoff1");
    const std::string attacker = "192.0.2.66";

    EXPECT_EQ(*check(verifier, configured, "right", "192.0.2.7").result, PasswordCheck::Accepted);
    EXPECT_EQ(*check(verifier, configured, "wrong1", attacker).result, PasswordCheck::Rejected);
    EXPECT_EQ(*check(verifier, configured, "wrong2", attacker).result, PasswordCheck::Rejected);
    // Held back: not even the right password (remembered or not) is checked.
    for (const char* given : {"wrong3", "right"}) {
        Answer held = check(verifier, configured, given, attacker);
        EXPECT_EQ(*held.result, PasswordCheck::Throttled) << given;
        EXPECT_TRUE(held.inside);
    }
    // Other addresses are not held back.
    EXPECT_EQ(*check(verifier, configured, "right", "192.0.2.8").result, PasswordCheck::Accepted);

    // Once the wait is over the address is checked again, and a success clears its failures.
    ASSERT_TRUE(runUntil(context, [&] {
        return *check(verifier, configured, "right", attacker).result != PasswordCheck::Throttled;
    }));
    EXPECT_EQ(*check(verifier, configured, "wrong4", attacker).result, PasswordCheck::Rejected);
    EXPECT_EQ(*check(verifier, configured, "wrong5", attacker).result, PasswordCheck::Rejected);
    EXPECT_EQ(*check(verifier, configured, "wrong6", attacker).result, PasswordCheck::Throttled);
}

TEST_F(PasswordVerifierTest, ChecksBeyondTheBoundsAreRefusedAtOnce) {
    PasswordVerifier::Limits limits;
    limits.threads = 1;
    limits.maxPerAddress = 1;
    limits.maxWaiting = 2;
    // The first check holds the only thread until it is let go, so that what waits and what is
    // refused does not depend on how fast the thread is.
    FakeDerivation derivation;
    PasswordVerifier verifier(limits, derivation.hooks());

    auto a1 = start(verifier, kHashed, "hold-right", "192.0.2.1");
    ASSERT_TRUE(derivation.waitRan(1));
    auto b1 = start(verifier, kHashed, "nope", "192.0.2.2");
    auto c1 = start(verifier, kHashed, "right", "192.0.2.3");  // two in all, running or waiting
    auto a2 = start(verifier, kHashed, "right", "192.0.2.1");  // the address has one already
    for (const auto& busy : {a2, c1}) {
        ASSERT_TRUE(busy->result.has_value());
        EXPECT_EQ(*busy->result, PasswordCheck::Busy);
        EXPECT_TRUE(busy->inside);
    }
    derivation.open();
    ASSERT_TRUE(runUntil(context, [&] { return a1->result && b1->result; }));
    EXPECT_EQ(*a1->result, PasswordCheck::Accepted);
    EXPECT_EQ(*b1->result, PasswordCheck::Rejected);
    // Room again.
    EXPECT_EQ(*check(verifier, kHashed, "nope", "192.0.2.3").result, PasswordCheck::Rejected);
}

TEST_F(PasswordVerifierTest, WaitIdleDropsWaitingChecksAndLetsTheRunningOneAnswer) {
    PasswordVerifier::Limits limits;
    limits.threads = 1;
    limits.maxPerAddress = 8;
    FakeDerivation derivation;
    auto verifier = std::make_unique<PasswordVerifier>(limits, derivation.hooks());
    std::vector<std::weak_ptr<Answer>> held;
    for (const char* given : {"hold", "p1", "p2", "p3", "p4", "p5", "p6", "p7"}) {
        auto answer = std::make_shared<Answer>();
        verifier->verify({kHashed, given, "192.0.2.1"}, context.get_executor(),
                         [answer](PasswordCheck result) { answer->result = result; });
        held.push_back(answer);
    }
    ASSERT_TRUE(derivation.waitRan(1));
    // The first check runs until waitIdle has dropped the seven that wait.
    std::thread opener([&] {
        waitFor([&] { return verifier->waiting() == 0; });
        derivation.open();
    });
    verifier->waitIdle();
    opener.join();
    // A callback still held is one posted to the context; the others were dropped.
    auto live = [&] {
        size_t n = 0;
        for (const auto& weak : held) {
            n += !weak.expired();
        }
        return n;
    };
    EXPECT_EQ(derivation.ran(), std::vector<std::string>{"hold"});
    EXPECT_EQ(live(), 1u);
    // Nothing is posted later: with the pool joined, the count still holds.
    verifier.reset();
    EXPECT_EQ(live(), 1u);
    context.run();
    EXPECT_EQ(live(), 0u);
}

TEST_F(PasswordVerifierTest, ChecksOfClientsThatLeftAreDroppedUnchecked) {
    PasswordVerifier::Limits limits;
    limits.threads = 1;
    limits.maxPerAddress = 1;
    FakeDerivation derivation;
    PasswordVerifier verifier(limits, derivation.hooks());
    auto running = occupyPool(verifier, derivation);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto left =
        startWith(verifier, {kHashed, "wrong", "192.0.2.2", [gone] { return gone->load(); }});
    auto leftAtTurn = startWith(verifier, {kHashed, "wrong", "192.0.2.3", [] { return true; }});
    gone->store(true);
    // The address's one place is taken by a client that left: the new check gets it.
    auto back = start(verifier, kHashed, "right", "192.0.2.2");
    EXPECT_FALSE(back->result.has_value());
    derivation.open();
    ASSERT_TRUE(runUntil(context, [&] {
        return running->result && left->result && leftAtTurn->result && back->result;
    }));
    EXPECT_EQ(*left->result, PasswordCheck::Abandoned);
    EXPECT_EQ(*leftAtTurn->result, PasswordCheck::Abandoned);
    EXPECT_EQ(*back->result, PasswordCheck::Accepted);
    EXPECT_EQ(derivation.ran(), (std::vector<std::string>{"hold", "right"}));
}

TEST_F(PasswordVerifierTest, AChecksTurnAfterTheRequestsDeadlineIsBusy) {
    PasswordVerifier::Limits limits;
    limits.threads = 1;
    ManualClock clock;
    FakeDerivation derivation;
    PasswordVerifier verifier(limits, derivation.hooks(&clock));
    auto running = occupyPool(verifier, derivation);
    auto late = startWith(verifier, {kHashed, "right", "192.0.2.2", {}, clock.now() + 1s});
    auto inTime = startWith(verifier, {kHashed, "right", "192.0.2.3", {}, clock.now() + 10s});
    clock.advance(2s);
    derivation.open();
    ASSERT_TRUE(runUntil(context, [&] { return late->result && inTime->result; }));
    EXPECT_EQ(*late->result, PasswordCheck::Busy);
    EXPECT_EQ(*inTime->result, PasswordCheck::Accepted);
    EXPECT_EQ(derivation.ran(), (std::vector<std::string>{"hold", "right"}));
}

TEST_F(PasswordVerifierTest, AddressesWithoutRecentFailuresAreCheckedFirst) {
    PasswordVerifier::Limits limits;
    limits.threads = 1;
    limits.maxPerAddress = 8;
    FakeDerivation derivation;
    PasswordVerifier verifier(limits, derivation.hooks());
    const std::string suspect = "192.0.2.66";
    EXPECT_EQ(*check(verifier, kHashed, "wrong", suspect).result, PasswordCheck::Rejected);
    std::vector<std::shared_ptr<Answer>> answers{occupyPool(verifier, derivation, 1)};
    for (const char* given : {"s1", "s2", "s3"}) {
        answers.push_back(start(verifier, kHashed, given, suspect));
    }
    answers.push_back(start(verifier, kHashed, "right", "192.0.2.7"));
    derivation.open();
    ASSERT_TRUE(runUntil(context, [&] {
        return std::all_of(answers.begin(), answers.end(), [](auto& a) { return a->result; });
    }));
    EXPECT_EQ(derivation.ran(),
              (std::vector<std::string>{"wrong", "hold", "right", "s1", "s2", "s3"}));
}

TEST_F(PasswordVerifierTest, AQuietAddressTakesTheRoomOfOneThatFailed) {
    PasswordVerifier::Limits limits;
    limits.threads = 1;
    limits.maxPerAddress = 8;
    limits.maxWaiting = 3;
    FakeDerivation derivation;
    PasswordVerifier verifier(limits, derivation.hooks());
    const std::string suspect = "192.0.2.66";
    EXPECT_EQ(*check(verifier, kHashed, "wrong", suspect).result, PasswordCheck::Rejected);
    auto running = occupyPool(verifier, derivation, 1);
    auto s1 = start(verifier, kHashed, "s1", suspect);
    auto s2 = start(verifier, kHashed, "s2", suspect);
    // Full. A quiet address takes the place of the newest check of a failing one.
    auto quiet = start(verifier, kHashed, "right", "192.0.2.7");
    EXPECT_FALSE(quiet->result.has_value());
    auto s3 = start(verifier, kHashed, "s3", suspect);
    EXPECT_EQ(s3->result, PasswordCheck::Busy);
    EXPECT_TRUE(s3->inside);
    auto quiet2 = start(verifier, kHashed, "right", "192.0.2.8");
    EXPECT_FALSE(quiet2->result.has_value());
    // Only quiet addresses wait now: another quiet one finds no room.
    auto quiet3 = start(verifier, kHashed, "right", "192.0.2.9");
    EXPECT_EQ(quiet3->result, PasswordCheck::Busy);
    derivation.open();
    ASSERT_TRUE(runUntil(context, [&] {
        return running->result && s1->result && s2->result && quiet->result && quiet2->result;
    }));
    EXPECT_EQ(*s1->result, PasswordCheck::Busy);
    EXPECT_EQ(*s2->result, PasswordCheck::Busy);
    EXPECT_EQ(*quiet->result, PasswordCheck::Accepted);
    EXPECT_EQ(*quiet2->result, PasswordCheck::Accepted);
    EXPECT_EQ(derivation.ran(), (std::vector<std::string>{"wrong", "hold", "right", "right"}));
}

TEST_F(PasswordVerifierTest, AmongAddressesThatNeverFailedTheOneThatAskedLeastGoesFirst) {
    PasswordVerifier::Limits limits;
    limits.threads = 1;
    limits.maxPerAddress = 1;
    limits.maxWaiting = 3;
    FakeDerivation derivation;
    PasswordVerifier verifier(limits, derivation.hooks());
    auto running = occupyPool(verifier, derivation);
    // A flood from fresh addresses: none has failed yet, one keeps asking.
    const std::string flood = "192.0.2.66";
    auto waiting = start(verifier, kHashed, "f1", flood);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(start(verifier, kHashed, "again", flood)->result, PasswordCheck::Busy);
    }
    auto other = start(verifier, kHashed, "g1", "192.0.2.67");
    // Full. An address that asks for the first time takes the place of the one that kept
    // asking, and goes after the one that asked as little.
    auto quiet = start(verifier, kHashed, "right", "192.0.2.7");
    EXPECT_FALSE(quiet->result.has_value());
    derivation.open();
    ASSERT_TRUE(runUntil(context, [&] {
        return running->result && waiting->result && other->result && quiet->result;
    }));
    EXPECT_EQ(*waiting->result, PasswordCheck::Busy);
    EXPECT_EQ(*quiet->result, PasswordCheck::Accepted);
    EXPECT_EQ(derivation.ran(), (std::vector<std::string>{"hold", "g1", "right"}));
}

TEST_F(PasswordVerifierTest, PlainPasswordsAreHeldBackAfterFailuresToo) {
    PasswordVerifier::Limits limits;
    limits.freeFailures = 2;
    ManualClock clock;
    PasswordVerifier verifier(limits, {.matchesHash = {}, .now = clock.hook()});
    const std::string attacker = "192.0.2.66";
    for (const char* given : {"wrong1", "wrong2"}) {
        EXPECT_EQ(*start(verifier, "pw", given, attacker)->result, PasswordCheck::Rejected);
    }
    for (const char* given : {"wrong3", "pw"}) {
        auto held = start(verifier, "pw", given, attacker);
        EXPECT_EQ(*held->result, PasswordCheck::Throttled) << given;
    }
    EXPECT_EQ(*start(verifier, "pw", "pw", "192.0.2.7")->result, PasswordCheck::Accepted);
    clock.advance(2s);
    EXPECT_EQ(*start(verifier, "pw", "pw", attacker)->result, PasswordCheck::Accepted);
    EXPECT_EQ(*start(verifier, "pw", "wrong4", attacker)->result, PasswordCheck::Rejected);
}

TEST_F(PasswordVerifierTest, TheAddressTableIsBoundedAndKeepsHeldBackAddressesLongest) {
    PasswordVerifier::Limits limits;
    limits.maxAddresses = 8;
    limits.freeFailures = 2;
    ManualClock clock;
    FakeDerivation derivation;
    derivation.open();
    PasswordVerifier verifier(limits, derivation.hooks(&clock));
    const std::string attacker = "192.0.2.66";
    auto fail = [&](const std::string& address) {
        return *check(verifier, kHashed, "wrong", address).result;
    };
    EXPECT_EQ(fail(attacker), PasswordCheck::Rejected);
    EXPECT_EQ(fail(attacker), PasswordCheck::Rejected);
    EXPECT_EQ(fail(attacker), PasswordCheck::Throttled);
    // Its wait is over, but its failures count on.
    clock.advance(2s);
    // Fifty fresh addresses fail once each, one after another.
    for (int i = 1; i <= 50; ++i) {
        EXPECT_EQ(fail("198.51.100." + std::to_string(i)), PasswordCheck::Rejected);
        clock.advance(1ms);
    }
    // The attacker is checked again, and held back at once after one more failure.
    EXPECT_EQ(fail(attacker), PasswordCheck::Rejected);
    EXPECT_EQ(fail(attacker), PasswordCheck::Throttled);
    // Seven places were left for the others: the latest seven kept their failure, the
    // earlier ones were let go.
    EXPECT_EQ(fail("198.51.100.50"), PasswordCheck::Rejected);
    EXPECT_EQ(fail("198.51.100.50"), PasswordCheck::Throttled);
    EXPECT_EQ(fail("198.51.100.43"), PasswordCheck::Rejected);
    EXPECT_EQ(fail("198.51.100.43"), PasswordCheck::Rejected);
}

TEST_F(PasswordVerifierTest, ARetryingClientIsNotBehindAddressesTheTableForgot) {
    auto limits = oneCheckPerAddress(3);  // the running check and two waiting
    limits.maxAddresses = 16;
    ManualClock clock;
    FakeDerivation derivation;
    PasswordVerifier verifier(limits, derivation.hooks(&clock));
    auto running = occupyPool(verifier, derivation);
    // A flood from far more addresses than the table holds, each asking once: by the time an
    // address comes back, the table has forgotten it, and it asks for the first time again.
    int next = 0;
    auto waitingAddress = [](int n) {
        return "10.0." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 1);
    };
    auto flood = [&](int count) {
        std::vector<std::shared_ptr<Answer>> answers;
        for (int i = 0; i < count; ++i, ++next) {
            answers.push_back(start(verifier, kHashed, "guess", waitingAddress(next)));
            clock.advance(1ms);
        }
        return answers;
    };
    auto waiting = flood(100);
    // The two whose checks wait ask again meanwhile: that is no retry (nothing was answered).
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(start(verifier, kHashed, "guess", waitingAddress(i))->result,
                  PasswordCheck::Busy);
    }
    const std::string client = "192.0.2.7";
    // Its first ask is one first time among many: no place.
    EXPECT_EQ(start(verifier, kHashed, "right", client)->result, PasswordCheck::Busy);
    clock.advance(1s);
    flood(10);
    // Back as it was told: it takes the place of a first time, and keeps it.
    auto again = start(verifier, kHashed, "right", client);
    EXPECT_FALSE(again->result.has_value());
    for (const auto& answer : flood(100)) {
        EXPECT_EQ(answer->result, PasswordCheck::Busy);
    }
    derivation.open();
    ASSERT_TRUE(runUntil(context, [&] {
        return running->result && again->result && waiting[0]->result && waiting[1]->result;
    }));
    EXPECT_EQ(*again->result, PasswordCheck::Accepted);
    // The first time that kept its place waited behind it for more than a second: it is told
    // to come back.
    EXPECT_EQ(derivation.ran(), (std::vector<std::string>{"hold", "right"}));
    EXPECT_EQ(*waiting[0]->result, PasswordCheck::Busy);
    EXPECT_EQ(*waiting[1]->result, PasswordCheck::Busy);
}

// A client waiting for its answer does not retry: a first time that waits behind a retrying
// client for as long as a refused client waits before it comes back is refused, so that it
// comes back as a retrying one instead of waiting there until its deadline.
TEST_F(PasswordVerifierTest, AFirstTimeWaitingBehindARetryingClientIsToldToComeBack) {
    struct Case {
        std::chrono::milliseconds waited;  // by the first time when the turn comes
        std::vector<std::string> ran;
    } cases[] = {
        {900ms, {"hold", "right", "first"}},
        {1000ms, {"hold", "right"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waited.count());
        auto limits = oneCheckPerAddress(3);
        ManualClock clock;
        FakeDerivation derivation;
        PasswordVerifier verifier(limits, derivation.hooks(&clock));
        auto running = occupyPool(verifier, derivation);
        const auto queued = clock.now();
        auto first = start(verifier, kHashed, "first", "203.0.113.1");
        auto other = start(verifier, kHashed, "other", "203.0.113.2");
        // No place: refused, it comes back a little later and takes the other's place.
        EXPECT_EQ(start(verifier, kHashed, "right", "192.0.2.7")->result, PasswordCheck::Busy);
        clock.advance(100ms);
        auto retried = start(verifier, kHashed, "right", "192.0.2.7");
        clock.advance(c.waited - (clock.now() - queued));
        derivation.open();
        ASSERT_TRUE(
            runUntil(context, [&] { return first->result && other->result && retried->result; }));
        EXPECT_EQ(*other->result, PasswordCheck::Busy);
        EXPECT_EQ(*retried->result, PasswordCheck::Accepted);
        EXPECT_EQ(*first->result,
                  c.ran.size() == 3 ? PasswordCheck::Rejected : PasswordCheck::Busy);
        EXPECT_EQ(derivation.ran(), c.ran);
    }
}

// Clients retrying as told, each from an address of its own and none with a failure, may have
// begun before or after the one watched. Those that began before it cannot keep it waiting
// behind them, nor can those that began after it: it is taken at the first or second turn, and
// when the places are taken by retrying clients it takes the place of one in the middle.
TEST_F(PasswordVerifierTest, ARetryingClientIsReachedWhetherOthersBeganBeforeOrAfterIt) {
    struct Case {
        const char* name;
        bool othersFirst;
        size_t maxWaiting;
    } cases[] = {
        {"others began before, a place for each", true, 5},
        {"others began after, a place for each", false, 5},
        {"others began before, places for three", true, 4},
        {"others began after, places for three", false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto limits = oneCheckPerAddress(c.maxWaiting);
        ManualClock clock;
        FakeDerivation derivation;
        PasswordVerifier verifier(limits, derivation.hooks(&clock));
        auto running = occupyPool(verifier, derivation);
        const std::vector<std::string> others = {"198.51.100.1", "198.51.100.2", "198.51.100.3"};
        const std::string client = "192.0.2.7";
        std::vector<std::shared_ptr<Answer>> answers;
        // First times take the places, so that the first ask of each is refused.
        std::vector<std::string> firstTimes;
        for (size_t i = 1; i < c.maxWaiting; ++i) {
            firstTimes.push_back("203.0.113." + std::to_string(i));
        }
        answers = askFromEach(verifier, clock, firstTimes, "first");
        // Each asks, is refused for want of a place, and asks again a second later: from then
        // on it is retrying.
        auto begin = [&](const std::vector<std::string>& addresses, const std::string& given) {
            for (int ask = 0; ask < 2; ++ask) {
                auto sent = askFromEach(verifier, clock, addresses, given);
                answers.insert(answers.end(), sent.begin(), sent.end());
                clock.advance(1s);
            }
        };
        if (c.othersFirst) {
            begin(others, "guess");
            begin({client}, "right");
        } else {
            begin({client}, "right");
            begin(others, "guess");
        }
        derivation.open();
        ASSERT_TRUE(runUntil(context, [&] {
            return running->result &&
                   std::all_of(answers.begin(), answers.end(), [](auto& a) { return a->result; });
        }));
        const auto ran = derivation.ran();
        const auto turn = std::find(ran.begin(), ran.end(), "right") - ran.begin();
        EXPECT_GE(turn, 1);
        EXPECT_LE(turn, 2) << ::testing::PrintToString(ran);
    }
}

// Addresses a flood happens to send again soon retry too, both before and after a client that
// keeps coming back: they seldom come back as told several times in a row. A client that does
// goes before them; one that comes back sooner than told does not.
TEST_F(PasswordVerifierTest, AClientThatKeepsComingBackAsToldGoesFirst) {
    struct Case {
        std::chrono::milliseconds every;  // the client's retries, after each answer
        bool first;                       // its third retry takes a place and goes first
    } cases[] = {{1000ms, true}, {500ms, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.every.count());
        auto limits = oneCheckPerAddress(4);
        ManualClock clock;
        FakeDerivation derivation;
        PasswordVerifier verifier(limits, derivation.hooks(&clock));
        auto running = occupyPool(verifier, derivation);
        std::vector<std::shared_ptr<Answer>> answers =
            askFromEach(verifier, clock, {"203.0.113.1", "203.0.113.2", "203.0.113.3"}, "first");
        // Two that began before the client, and one after it, each retrying once: all three
        // have places, the client's retries come between them.
        const std::vector<std::string> before = {"198.51.100.1", "198.51.100.2"};
        for (int ask = 0; ask < 2; ++ask) {
            auto sent = askFromEach(verifier, clock, before, "guess");
            answers.insert(answers.end(), sent.begin(), sent.end());
            clock.advance(1s);
        }
        const std::string client = "192.0.2.7";
        EXPECT_EQ(start(verifier, kHashed, "right", client)->result, PasswordCheck::Busy);
        clock.advance(100ms);
        for (int ask = 0; ask < 2; ++ask) {
            answers.push_back(start(verifier, kHashed, "after", "198.51.100.9"));
            clock.advance(100ms);
        }
        clock.advance(c.every - 200ms);
        std::shared_ptr<Answer> last;
        for (int retry = 1; retry <= 3; ++retry) {
            last = start(verifier, kHashed, "right", client);
            if (retry < 3) {
                EXPECT_EQ(last->result, PasswordCheck::Busy) << retry;
                clock.advance(c.every);
            }
        }
        EXPECT_EQ(last->result.has_value(), !c.first);
        derivation.open();
        ASSERT_TRUE(runUntil(context, [&] {
            return running->result && last->result &&
                   std::all_of(answers.begin(), answers.end(), [](auto& a) { return a->result; });
        }));
        const auto ran = derivation.ran();
        EXPECT_EQ(ran.size() > 1 && ran[1] == "right", c.first) << ::testing::PrintToString(ran);
    }
}

// A browser ignores Retry-After, and a person reloads the page every few seconds: an address
// told to come back keeps its place, as a retrying client ahead of the first times, for tens of
// seconds, not only for the few in which a client that reads Retry-After comes back. Past that,
// it asks as a first time again.
TEST_F(PasswordVerifierTest, AClientToldToComeBackKeepsItsPlaceWhileAPersonReloads) {
    struct Case {
        const char* name;
        std::chrono::milliseconds reload;  // after the answer to its previous ask
        bool keepsPlace;
    } cases[] = {
        {"back after 1 s", 1000ms, true},
        {"back after 5 s", 5000ms, true},
        {"back after 29 s", 29000ms, true},
        {"back after 31 s", 31000ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto limits = oneCheckPerAddress(3);  // the running check and two waiting
        ManualClock clock;
        FakeDerivation derivation;
        PasswordVerifier verifier(limits, derivation.hooks(&clock));
        const std::string client = "192.0.2.7";
        auto running = occupyPool(verifier, derivation);
        auto firstTimes = askFromEach(verifier, clock, {"203.0.113.1", "203.0.113.2"}, "first");
        EXPECT_EQ(start(verifier, kHashed, "right", client)->result, PasswordCheck::Busy);
        clock.advance(c.reload);
        // First times of a flood keep coming meanwhile; the two places stay taken.
        auto flood = askFromEach(verifier, clock, {"10.0.0.1", "10.0.0.2"}, "guess");
        auto again = start(verifier, kHashed, "right", client);
        EXPECT_EQ(again->result.has_value(), !c.keepsPlace);
        if (!c.keepsPlace) {
            EXPECT_EQ(again->result, PasswordCheck::Busy);
        }
        derivation.open();
        ASSERT_TRUE(runUntil(context, [&] {
            return running->result && again->result &&
                   std::all_of(firstTimes.begin(), firstTimes.end(),
                               [](auto& a) { return a->result; });
        }));
        if (c.keepsPlace) {
            EXPECT_EQ(*again->result, PasswordCheck::Accepted);
        }
    }
}

// An empty password never matches. Refused at once, it costs nothing, so it counts against
// nothing: an address sending only empty passwords is never held back, and keeps its free
// failures for a password that was typed.
TEST_F(PasswordVerifierTest, AnEmptyPasswordIsRefusedWithoutCountingAgainstTheAddress) {
    PasswordVerifier::Limits limits;
    limits.freeFailures = 2;
    ManualClock clock;
    FakeDerivation derivation;
    derivation.open();
    PasswordVerifier verifier(limits, derivation.hooks(&clock));
    const std::string client = "192.0.2.7";
    for (const std::string& configured : {kHashed, std::string("pw")}) {
        for (int i = 0; i < 5; ++i) {
            Answer empty = check(verifier, configured, "", client);
            EXPECT_EQ(*empty.result, PasswordCheck::Rejected) << configured;
            EXPECT_TRUE(empty.inside);
        }
    }
    EXPECT_EQ(*check(verifier, "pw", "typo", client).result, PasswordCheck::Rejected);
    EXPECT_EQ(*check(verifier, "pw", "pw", client).result, PasswordCheck::Accepted);
    EXPECT_EQ(derivation.ran(), std::vector<std::string>{});
}

// Failures that cost no key derivation (empty passwords, wrong plain ones), from more
// addresses than the table holds, sent while a client retries or before it first asks (their
// hold-back over by then, their failures still counting): the client's retry state stays,
// and it comes back as a retrying client, taking the place of a first time.
TEST_F(PasswordVerifierTest, CheapFailuresFromManyAddressesDoNotPushOutARetryingClient) {
    struct Case {
        const char* name;
        std::string configured;
        std::string given;
        bool beforeItAsks;
    } cases[] = {
        {"empty passwords while it retries", kHashed, "", false},
        {"wrong plain passwords while it retries", "pw", "wrong", false},
        {"empty passwords before it asks", kHashed, "", true},
        {"wrong plain passwords before it asks", "pw", "wrong", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto limits = oneCheckPerAddress(3);  // the running check and two waiting
        limits.maxAddresses = 8;
        limits.freeFailures = 2;
        ManualClock clock;
        FakeDerivation derivation;
        PasswordVerifier verifier(limits, derivation.hooks(&clock));
        auto running = occupyPool(verifier, derivation);
        auto firstTimes = askFromEach(verifier, clock, {"203.0.113.1", "203.0.113.2"}, "first");
        auto cheapFailures = [&] {
            for (int i = 1; i <= 50; ++i) {
                for (unsigned n = 0; n < limits.freeFailures; ++n) {
                    start(verifier, c.configured, c.given, "198.51.100." + std::to_string(i));
                }
                clock.advance(1ms);
            }
        };
        if (c.beforeItAsks) {
            cheapFailures();
            clock.advance(2s);
        }
        const std::string client = "192.0.2.7";
        EXPECT_EQ(start(verifier, kHashed, "right", client)->result, PasswordCheck::Busy);
        if (!c.beforeItAsks) {
            cheapFailures();
        }
        // A few first times from fresh addresses meanwhile, refused for want of a place.
        for (const auto& answer :
             askFromEach(verifier, clock, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "guess")) {
            EXPECT_EQ(answer->result, PasswordCheck::Busy);
        }
        clock.advance(1s);
        auto again = start(verifier, kHashed, "right", client);
        EXPECT_FALSE(again->result.has_value());
        derivation.open();
        ASSERT_TRUE(runUntil(context, [&] {
            return running->result && again->result &&
                   std::all_of(firstTimes.begin(), firstTimes.end(),
                               [](auto& a) { return a->result; });
        }));
        EXPECT_EQ(*again->result, PasswordCheck::Accepted);
    }
}

TEST(LoginAddressKeyTest, AnIPv6AddressCountsByItsSlash64) {
    const std::string longName(1000, 'x');
    struct Case {
        std::string address;
        std::string key;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        // The NAT64 prefix carries IPv4 addresses, each its own client, as the mapped one does.
        {"64:ff9b::192.0.2.1", "192.0.2.1"},
        {"64:ff9b::c000:202", "192.0.2.2"},
        {"64:ff9b:0:1::c000:202", "64:ff9b:0:1::/64"},  // beyond the /96: an IPv6 address
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64"},
        {"2001:db8::1", "2001:db8::/64"},
        {"::1", "::/64"},
        // A name that is no address counts as itself, quoted: it never meets an address's key,
        // and a long one is cut.
        {"not an address", "\"not an address\""},
        {"2001:db8::/64", "\"2001:db8::/64\""},
        {"", "\"\""},
        {longName, "\"" + longName.substr(0, kMaxLoginNameLength) + "\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loginAddressKey(c.address), c.key) << c.address;
    }
}

// One host holds a whole /64: its failures count together, whichever of its addresses they
// come from; another /64 is another client.
TEST_F(PasswordVerifierTest, FailuresCountPerSlash64) {
    PasswordVerifier::Limits limits;
    limits.freeFailures = 2;
    ManualClock clock;
    PasswordVerifier verifier(limits, {.matchesHash = {}, .now = clock.hook()});
    EXPECT_EQ(*start(verifier, "pw", "wrong1", "2001:db8:0:1::1")->result, PasswordCheck::Rejected);
    EXPECT_EQ(*start(verifier, "pw", "wrong2", "2001:db8:0:1:aaaa::2")->result,
              PasswordCheck::Rejected);
    EXPECT_EQ(*start(verifier, "pw", "pw", "2001:db8:0:1:ffff:ffff:ffff:ffff")->result,
              PasswordCheck::Throttled);
    EXPECT_EQ(*start(verifier, "pw", "pw", "2001:db8:0:2::1")->result, PasswordCheck::Accepted);
}

// When the table is full, what is let go first: an address with nothing current, then one
// held back by failures that cost nothing, then one whose retries go on (asking within the
// retry window, or told to come back within the time its place is kept; the one that asked
// longest ago first); one in back-off by failures that cost key derivations, and one with a
// check waiting, stay.
TEST(LoginAddressTableTest, TheTrimLetsGoOfAddressesWithNothingCurrentFirst) {
    LoginAddressTable::Limits limits;
    limits.maxAddresses = 6;  // each new address beyond lets one go
    limits.freeFailures = 2;
    LoginAddressTable table(limits);
    const auto t = LoginAddressTable::Clock::time_point(std::chrono::hours(1));
    for (int i = 0; i < 2; ++i) {
        table.recordFailure("costly", FailureCost::Derivation, t - 5s);
        table.recordFailure("held back", FailureCost::Comparison, t - 500ms);
    }
    table.recordFailure("nothing current", FailureCost::Comparison, t - 5s);
    table.noteAsk("asking", t - 1s);
    table.noteAsk("told to wait", t - 20s);
    table.tellToWait("told to wait", t - 20s);
    table.addPending("waiting", t - 9s);
    ASSERT_EQ(table.size(), 6u);
    const std::vector<std::string> kept = {"costly", "waiting"};
    const std::vector<std::string> letGo = {"nothing current", "held back", "told to wait",
                                            "asking", "new 1"};
    for (size_t i = 0; i < letGo.size(); ++i) {
        table.noteAsk("new " + std::to_string(i + 1), t + std::chrono::milliseconds(i));
        EXPECT_EQ(table.find(letGo[i], t), nullptr) << letGo[i];
        for (size_t later = i + 1; later < letGo.size() - 1; ++later) {
            EXPECT_NE(table.find(letGo[later], t), nullptr) << letGo[later] << " after " << i;
        }
    }
    for (const std::string& address : kept) {
        EXPECT_NE(table.find(address, t), nullptr) << address;
    }
}

}  // namespace
