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
#include <vector>

#include <boost/asio/any_io_executor.hpp>

// How a password check ended.
enum class PasswordCheck : int {
    Accepted = 0,
    Rejected = 1,   // wrong password, or none configured
    Throttled = 2,  // the address failed too often lately: the password was not checked
    Busy = 3,       // too many checks wait already: the password was not checked
};

// One password a client sent, against the configured one.
struct PasswordCheckRequest {
    std::string configured;     // plain text, or the text hashPassword prints
    std::string given;          // what the client sent
    std::string clientAddress;  // whose failures it counts as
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
//  - after a few failed checks of hashed passwords, an address is refused without a check
//    for a while that doubles with each further failure (up to a bound); a success, or a
//    long quiet spell, clears it;
//  - a bounded number of checks may wait or run, overall and per address; beyond that a
//    check is refused at once as Busy.
//
// Thread safety: verify() may be called from any thread. mutex_ guards the queue, the
// counters, the remembered pairs and the address table; the key derivation itself runs
// outside it. limits_ and the hash key are written only by the constructor.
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
    using Done = std::function<void(PasswordCheck)>;

    // The process-wide verifier, with the default limits.
    static PasswordVerifier& instance();

    PasswordVerifier();
    explicit PasswordVerifier(const Limits& limits);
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

  private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        std::string configured;
        std::string given;
        std::string address;
        std::string digest;  // the pair's keyed hash, empty when nothing is remembered
        boost::asio::any_io_executor executor;
        Done done;
    };
    struct AddressState {
        unsigned failures = 0;
        Clock::time_point lastFailure{};
        Clock::time_point notBefore{};
        std::size_t pending = 0;  // checks queued or running
    };

    void run();
    std::string pairDigest(const std::string& configured, const std::string& given) const;
    bool rememberedLocked(const std::string& digest);
    void rememberLocked(const std::string& digest);
    AddressState& addressLocked(const std::string& address, Clock::time_point now);
    void recordLocked(const std::string& address, bool accepted, Clock::time_point now);
    void releaseLocked(const std::string& address);
    void trimAddressesLocked(Clock::time_point now);

    const Limits limits_;
    unsigned char key_[32] = {};
    bool keyed_ = false;  // without a key from the CSPRNG nothing is remembered

    std::mutex mutex_;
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
