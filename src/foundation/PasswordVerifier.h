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
// A plain configured password is compared at once. A hashed one costs a whole key derivation
// (hundreds of milliseconds), so it runs on a small pool of low-priority threads of its own
// and the answer is posted to the caller's executor. Around that:
//  - a pair that passed is remembered, so that a returning source or administrator does not
//    pay again. The entry is a keyed hash (HMAC-SHA256, key drawn from the CSPRNG when the
//    verifier is made) of the configured text and the password, never the password; the most
//    recently used entries are kept, up to a bound;
//  - after a few failed checks, an address is refused without a check for a while that
//    doubles with each further failure (up to a bound); a success, or a long quiet spell,
//    clears it. Plain configured passwords count too: comparing them is cheap, guessing is
//    not;
//  - a bounded number of checks may wait or run, overall and per address; beyond that a
//    check is refused at once as Busy. Addresses without a recent failure come first, and
//    among them those that asked for fewest checks lately: their checks run first, and when
//    every place is taken a check ranked higher takes the place of the newest waiting check
//    of the lowest rank;
//  - a waiting check whose client has gone is dropped (Abandoned) when its turn comes or when
//    the places run out, and one whose request deadline has passed is answered Busy;
//  - the table of addresses is bounded: when it is full, addresses with nothing waiting are
//    let go, first those that are not held back (the one that failed longest ago first),
//    then those that are, the one held back least first.
//
// Thread safety: verify() may be called from any thread. mutex_ guards the queue, the
// counters, the remembered pairs and the address table; the key derivation itself runs
// outside it. limits_, hooks_ and the hash key are written only by the constructor.
class PasswordVerifier {
  public:
    struct Limits {
        unsigned threads = 2;
        std::size_t maxWaiting = 32;    // checks queued or running, every address together
        std::size_t maxPerAddress = 2;  // checks queued or running for one address
        std::size_t maxRemembered = 256;
        std::size_t maxAddresses = 4096;  // addresses whose failures are kept
        unsigned freeFailures = 5;        // failures before an address is held back
        std::chrono::steady_clock::duration firstBackoff = std::chrono::seconds(1);
        std::chrono::steady_clock::duration maxBackoff = std::chrono::seconds(60);
        // An address without a failure for this long starts afresh.
        std::chrono::steady_clock::duration forgetAfter = std::chrono::minutes(10);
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

    // Calls done exactly once. Inside this call when no key derivation is needed (a plain or
    // empty configured password, a remembered pair, an address held back, the pool full);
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

  private:
    struct Job {
        std::string configured;
        std::string given;
        std::string address;
        std::string digest;  // the pair's keyed hash, empty when nothing is remembered
        std::function<bool()> abandoned;
        Clock::time_point deadline;
        boost::asio::any_io_executor executor;
        Done done;
    };
    // A waiting check taken out of the queue, and what it is answered unchecked.
    struct Dropped {
        Job job;
        PasswordCheck answer;
    };
    struct AddressState {
        unsigned failures = 0;
        Clock::time_point lastFailure{};
        Clock::time_point notBefore{};
        std::size_t pending = 0;  // checks queued or running
        unsigned attempts = 0;    // hashed checks asked for lately, refused as Busy or not
        Clock::time_point lastAttempt{};
    };
    // Which check goes first: addresses without a recent failure, then those that asked
    // least lately (a flood asks again and again).
    using Rank = std::pair<bool, unsigned>;

    void run();
    std::string pairDigest(const std::string& configured, const std::string& given) const;
    bool rememberedLocked(const std::string& digest);
    void rememberLocked(const std::string& digest);
    // The address's state, or null when it has none (nothing failed lately, nothing waits).
    AddressState* findLocked(const std::string& address, Clock::time_point now);
    AddressState& addressLocked(const std::string& address, Clock::time_point now);
    Rank rankLocked(const std::string& address, Clock::time_point now);
    bool isHeldBackLocked(const std::string& address, Clock::time_point now);
    void recordLocked(const std::string& address, bool accepted, Clock::time_point now);
    void releaseLocked(const std::string& address);
    void trimAddressesLocked(Clock::time_point now);
    // Makes room for a check that finds the places taken: waiting checks of clients that left
    // go, and a quiet address takes the place of an address that failed. False: no room.
    bool makeRoomLocked(const std::string& address, Clock::time_point now,
                        std::vector<Dropped>& dropped);
    bool hasRoomLocked(const std::string& address);
    // Notes a hashed check asked for (it ranks the address).
    void noteAttemptLocked(const std::string& address, Clock::time_point now);
    // The next check to run (quiet addresses first); the ones met on the way whose client left
    // or whose deadline passed go to `dropped`. False when none is left to run.
    bool takeNextLocked(Job& job, Clock::time_point now, std::vector<Dropped>& dropped);
    // Takes a waiting check out to be answered unchecked; the iterator after it.
    std::deque<Job>::iterator dropLocked(std::deque<Job>::iterator it, PasswordCheck answer,
                                         std::vector<Dropped>& dropped);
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
    bool stopping_ = false;
    std::vector<std::thread> threads_;   // started with the first job
    std::list<std::string> remembered_;  // most recently used first
    std::unordered_map<std::string, std::list<std::string>::iterator> rememberedIndex_;
    std::unordered_map<std::string, AddressState> addresses_;
};
