#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "RunUntil.h"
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

class PasswordVerifierTest : public ::testing::Test {
  protected:
    std::shared_ptr<Answer> start(PasswordVerifier& verifier, const std::string& configured,
                                  const std::string& given,
                                  const std::string& address = "192.0.2.1") {
        auto answer = std::make_shared<Answer>();
        auto returned = std::make_shared<bool>(false);
        verifier.verify({configured, given, address}, context.get_executor(),
                        [answer, returned](PasswordCheck result) {
                            answer->result = result;
                            answer->inside = !*returned;
                            answer->thread = std::this_thread::get_id();
                        });
        *returned = true;
        return answer;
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

TEST_F(PasswordVerifierTest, PlainPasswordsAreComparedAtOnce) {
    PasswordVerifier verifier;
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
        {first, "one ", PasswordCheck::Rejected}, {first, "On", PasswordCheck::Rejected},
        {first, "", PasswordCheck::Rejected},     {firstAgain, "one", PasswordCheck::Accepted},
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
    PasswordVerifier verifier(limits);
    const std::string configured = cheapHash("pw", "boundsboundsboundsbou1");

    auto a1 = start(verifier, configured, "pw", "192.0.2.1");
    auto a2 = start(verifier, configured, "pw", "192.0.2.1");  // the address has one waiting
    auto b1 = start(verifier, configured, "nope", "192.0.2.2");
    auto c1 = start(verifier, configured, "pw", "192.0.2.3");  // two wait in all
    for (const auto& busy : {a2, c1}) {
        ASSERT_TRUE(busy->result.has_value());
        EXPECT_EQ(*busy->result, PasswordCheck::Busy);
        EXPECT_TRUE(busy->inside);
    }
    ASSERT_TRUE(runUntil(context, [&] { return a1->result && b1->result; }));
    EXPECT_EQ(*a1->result, PasswordCheck::Accepted);
    EXPECT_EQ(*b1->result, PasswordCheck::Rejected);
    // Room again.
    EXPECT_EQ(*check(verifier, configured, "nope", "192.0.2.3").result, PasswordCheck::Rejected);
}

TEST_F(PasswordVerifierTest, WaitIdleDropsWaitingChecksAndLetsTheRunningOneAnswer) {
    PasswordVerifier::Limits limits;
    limits.threads = 1;
    limits.maxPerAddress = 8;
    PasswordVerifier verifier(limits);
    const std::string slow = hashPasswordWithSalt("pw", "idleidleidleidleidle01", 100000);
    std::vector<std::weak_ptr<Answer>> held;
    for (int i = 0; i < 8; ++i) {
        auto answer = std::make_shared<Answer>();
        verifier.verify({slow, "pw" + std::to_string(i), "192.0.2.1"}, context.get_executor(),
                        [answer](PasswordCheck result) { answer->result = result; });
        held.push_back(answer);
    }
    verifier.waitIdle();
    // A callback still held is one posted to the context; the others were dropped.
    auto live = [&] {
        size_t n = 0;
        for (const auto& weak : held) {
            n += !weak.expired();
        }
        return n;
    };
    const size_t posted = live();
    EXPECT_LT(posted, held.size());
    // Nothing runs any more, so nothing is posted later.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(live(), posted);
    context.run();
    EXPECT_EQ(live(), 0u);
}

}  // namespace
