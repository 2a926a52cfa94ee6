#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "foundation/LoginAddressTable.h"
#include "foundation/LoginTurns.h"

// How a password check ended.
enum class PasswordCheck : int {
    Accepted = 0,
    Rejected = 1,   // wrong password, or none configured
    Throttled = 2,  // the address failed too often lately: the password was not checked
    Busy = 3,       // too many checks wait already: the password was not checked
    Abandoned = 4,  // the client left before its check's turn: nothing was checked
};

// One password a client sent, against the configured one.
struct PasswordCheckRequest {
    std::string configured;     // plain text, or the text hashPassword prints
    std::string given;          // what the client sent
    std::string clientAddress;  // whose failures it counts as
    // Whether the client has gone (may be empty): a check still waiting for its turn is then
    // dropped. Called on any thread, under the verifier's lock: quick, and touching nothing
    // the caller's thread changes.
    std::function<bool()> abandoned{};
    // The request's own deadline: a check that has not started by then is answered Busy.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Checks client passwords against configured ones without holding up a network thread.
//
// An empty given password never matches and is refused at once, before its address counts
// it. A plain configured password is compared at once. A hashed one costs a whole key
// derivation (hundreds of milliseconds), so it runs on a small pool of low-priority threads of
// its own and the answer is posted to the caller's executor. Around that:
//  - a pair that passed is remembered, so that a returning source or administrator does not
//    pay again. The entry is a keyed hash (HMAC-SHA256, key drawn from the CSPRNG when the
//    verifier is made) of the configured text and the password, never the password; the most
//    recently used entries are kept, up to a bound;
//  - after a few failed checks, an address (an IPv6 one by its /64) is refused without a check
//    for a while that doubles with each further failure (up to a bound); a success, or a long
//    quiet spell, clears it. Plain configured passwords count too: comparing them is cheap,
//    guessing is not. The addresses are kept in a bounded table (LoginAddressTable, which
//    says what it lets go first);
//  - a bounded number of checks may wait or run, overall and per address; beyond that a
//    check is refused at once as Busy, and the client is told to come back after retryAfter.
//    Which checks run first, and which keep their place when every place is taken, goes by
//    the rank and turns of LoginTurns. A first time that has waited retryAfter while a
//    retrying client's check goes before it is refused as Busy: a client waiting for its
//    answer does not retry, and it would otherwise wait behind them until its deadline
//    instead of coming back as a retrying one;
//  - a waiting check whose client has gone is dropped (Abandoned) when its turn comes or when
//    the places run out, and one whose request deadline has passed is answered Busy.
//
// Thread safety: verify() may be called from any thread. mutex_ guards the queue, the
// counters, the turns, the remembered pairs and the address table; the key derivation itself
// runs outside it. limits_, hooks_ and the hash key are written only by the constructor.
class PasswordVerifier {
  public:
    struct Limits {
        unsigned threads = 2;
        std::size_t maxWaiting = 32;    // checks queued or running, every address together
        std::size_t maxPerAddress = 2;  // checks queued or running for one address
        std::size_t maxRemembered = 256;
        std::size_t maxAddresses = 65536;  // addresses whose failures and asks are kept
        unsigned freeFailures = 5;         // failures before an address is held back
        std::chrono::steady_clock::duration firstBackoff = std::chrono::seconds(1);
        std::chrono::steady_clock::duration maxBackoff = std::chrono::seconds(60);
        // An address without a failure for this long starts afresh.
        std::chrono::steady_clock::duration forgetAfter = std::chrono::minutes(10);
        // What a client refused as Busy is told to wait before it asks again, and the pace of
        // asks that does not count against an address.
        std::chrono::steady_clock::duration retryAfter = std::chrono::seconds(1);
        // An ask within this of the answer to the address's previous one continues its
        // retries; a later one begins anew, as a first time. Short, so that addresses a flood
        // happens to send again soon do not gather long retries.
        std::chrono::steady_clock::duration retryWindow = std::chrono::seconds(3);
        // An address told to come back (Busy) keeps its place this long: its next ask within
        // it continues its retries, though it came later than retryWindow allows, because a
        // browser ignores Retry-After and a person reloads every few seconds. What it costs:
        // the addresses told to come back within it stay among those the address table keeps
        // (class 3 of LoginAddressTable), R * placeKeptFor of them at R new addresses a second
        // (24,000 at 800 a second), within maxAddresses, which bounds the table's memory
        // whatever this is (about 150 bytes an entry, 230 with a key longer than 15 bytes:
        // 10 to 15 MB full).
        std::chrono::steady_clock::duration placeKeptFor = std::chrono::seconds(30);
    };
    using Clock = std::chrono::steady_clock;
    // What the verifier takes from outside; tests put their own in, the defaults are the real
    // ones.
    struct Hooks {
        // Verifies a password against a configured hash on the pool (verifyPassword).
        std::function<bool(const std::string& configured, const std::string& given)> matchesHash;
        std::function<Clock::time_point()> now;  // Clock::now
    };
    using Done = std::function<void(PasswordCheck)>;

    // The process-wide verifier, with the default limits.
    static PasswordVerifier& instance();

    PasswordVerifier();
    explicit PasswordVerifier(const Limits& limits, Hooks hooks = {});
    // Drops the checks that wait and joins the pool (a running check finishes first).
    ~PasswordVerifier();
    PasswordVerifier(const PasswordVerifier&) = delete;
    PasswordVerifier& operator=(const PasswordVerifier&) = delete;

    // Calls done exactly once. Inside this call when no key derivation is needed (an empty
    // given password, a plain or empty configured one, a remembered pair, an address held
    // back, the pool full);
    // otherwise later, through the executor, once the pool has checked it. The pool holds a
    // copy of the executor until then: its context must outlive the check, which waitIdle()
    // ensures.
    void verify(PasswordCheckRequest request, const boost::asio::any_io_executor& executor,
                Done done);

    // Drops the checks still waiting (their callbacks are destroyed on the calling thread) and
    // waits until none runs, so that no answer is posted afterwards and the pool holds no
    // executor. Called once the network threads have ended, before their executors go.
    void waitIdle();

    // Checks queued for their turn (not those running).
    std::size_t waiting() const;

    const Limits& limits() const { return limits_; }

  private:
    struct Job {
        std::string configured;
        std::string given;
        std::string address;  // its key in the address table (loginAddressKey)
        std::string digest;   // the pair's keyed hash, empty when nothing is remembered
        std::function<bool()> abandoned;
        Clock::time_point deadline;
        boost::asio::any_io_executor executor;
        Done done;
        Clock::time_point queued;  // when it was put in the queue
    };
    // A waiting check taken out of the queue, and what it is answered unchecked.
    struct Dropped {
        Job job;
        PasswordCheck answer;
    };
    void run();
    std::string pairDigest(const std::string& configured, const std::string& given) const;
    bool rememberedLocked(const std::string& digest);
    void rememberLocked(const std::string& digest);
    LoginTurns::Standing standingLocked(const std::string& address, Clock::time_point now);
    // The standings of the waiting checks, in the order queued.
    std::vector<LoginTurns::Standing> waitingStandingsLocked(Clock::time_point now);
    bool hasRoomLocked(const std::string& address);
    // Makes room for a check that finds the places taken: waiting checks of clients that left
    // go, and one of LoginTurns::makeWayFor makes way. False: no room.
    bool makeRoomLocked(const std::string& address, Clock::time_point now,
                        std::vector<Dropped>& dropped);
    // The next check to run (LoginTurns::next); the ones met on the way whose client left or
    // whose deadline passed go to `dropped`. False when none is left to run.
    bool takeNextLocked(Job& job, Clock::time_point now, std::vector<Dropped>& dropped);
    // Takes a waiting check out to be answered unchecked; the iterator after it.
    std::deque<Job>::iterator dropLocked(std::deque<Job>::iterator it, PasswordCheck answer,
                                         Clock::time_point now, std::vector<Dropped>& dropped);
    // Answers the dropped checks on their executors; called without the lock.
    static void answerDropped(std::vector<Dropped>& dropped);

    const Limits limits_;
    const Hooks hooks_;
    unsigned char key_[32] = {};
    bool keyed_ = false;  // without a key from the CSPRNG nothing is remembered

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // a job was queued, or the pool stops
    std::condition_variable idle_;  // a job ended
    std::deque<Job> queue_;
    std::size_t running_ = 0;
    LoginTurns turns_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;   // started with the first job
    std::list<std::string> remembered_;  // most recently used first
    std::unordered_map<std::string, std::list<std::string>::iterator> rememberedIndex_;
    LoginAddressTable addresses_;
};
