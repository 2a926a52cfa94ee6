#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

// The key a client's failures and asks are kept under: an IPv4 address whole, an IPv6
// address as its /64 ("2001:db8:1:2::/64"; one host commonly holds the whole of one). An
// IPv4-mapped address (::ffff:0:0/96), and one of the NAT64 prefix 64:ff9b::/96, counts as the
// IPv4 address it carries: the /64 of either holds every IPv4 host. Any other text (the name a
// proxy gave a client it had no address for) counts as itself, quoted so that it never meets
// an address's key, and cut to kMaxLoginNameLength bytes so that a table full of them stays
// small.
std::string loginAddressKey(std::string_view address);
inline constexpr std::size_t kMaxLoginNameLength = 64;

// What finding a wrong password cost.
enum class FailureCost : uint8_t {
    Comparison,  // a plain configured password: a comparison, nothing more
    Derivation,  // a hashed one: a whole key derivation on the verifier's pool
};

// The password verifier's memory of addresses: their failures, their hold-back, and their
// current retries. Bounded: when it is full, addresses with nothing waiting are let go in
// this order (within each, the one that asked or failed longest ago, or whose hold-back ends
// first, goes first):
//   1. those with nothing current: neither held back, nor asking within retryWindow, nor in
//      back-off by failures that cost a key derivation (see 4);
//   2. those held back now, by failures not all of which cost a key derivation (a plain
//      configured password costs a comparison);
//   3. those whose retries go on (an ask now would continue them): they asked for a hashed
//      check, or had one answered, within retryWindow, or were told to come back (Busy)
//      within placeKeptFor, so that a client that comes back as it was told, or a person who
//      reloads the page at a person's pace, is still known: failures that cost nothing, from
//      however many addresses, never push them out;
//   4. those with freeFailures failures that each cost a key derivation, not yet forgotten:
//      kept for the whole forgetAfter. There are few: at most the pool's derivations in
//      forgetAfter, divided by freeFailures.
// The bound this gives: an address loses its failures to the trim only while the table is
// full of addresses of a later class (or of its own, newer). One held back by failures that
// cost nothing goes only once nothing current is left and more addresses than the table holds
// have retries going on (told to come back within placeKeptFor, or asking within retryWindow):
// a guesser that brings that many has as many addresses to guess from, freeFailures each,
// anyway. One in costly back-off stays until it is forgotten. Addresses told to come back at
// the rate R a second fill R * placeKeptFor entries of class 3 (see PasswordVerifier::Limits).
//
// Not thread safe: the verifier's mutex guards it.
class LoginAddressTable {
  public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::size_t maxAddresses = 65536;
        unsigned freeFailures = 5;  // failures before an address is held back
        Clock::duration firstBackoff = std::chrono::seconds(1);
        Clock::duration maxBackoff = std::chrono::seconds(60);
        Clock::duration forgetAfter = std::chrono::minutes(10);  // failures then start afresh
        Clock::duration retryAfter = std::chrono::seconds(1);
        Clock::duration retryWindow = std::chrono::seconds(3);
        Clock::duration placeKeptFor = std::chrono::seconds(30);
    };
    // Retries in a row, each retryAfter or more after the answer to the one before, that make
    // an address a steady one: a flood's address that happens to come back soon seldom does
    // it so several times in a row.
    static constexpr unsigned kSteadyRetries = 3;

    struct State {
        unsigned failures = 0;
        unsigned costlyFailures = 0;  // of them, those that cost a key derivation
        Clock::time_point lastFailure{};
        Clock::time_point notBefore{};
        std::size_t pending = 0;  // checks queued or running
        // The address's current retries: hashed checks asked for, refused as Busy or not, each
        // within retryWindow of the answer to the one before.
        unsigned asks = 0;
        Clock::time_point firstAsk{};
        Clock::time_point lastAsk{};
        Clock::time_point lastAnswer{};  // of a check that waited or ran
        Clock::time_point toldToWait{};  // the last answer that told it to come back (Busy)
        bool retrying = false;           // one of them came after an answer to an earlier one
        unsigned steady = 0;             // retries in a row that came back as told (kSteadyRetries)
    };

    explicit LoginAddressTable(const Limits& limits) : limits_(limits) {}

    // The address's state, or null when it has none. Failures forgotten by now are cleared.
    State* find(const std::string& key, Clock::time_point now);
    bool isHeldBack(const std::string& key, Clock::time_point now);
    std::size_t pending(const std::string& key) const;

    // Clears the address's failures (and forgets it when nothing of it waits).
    void recordSuccess(const std::string& key);
    // Counts a failure; from freeFailures on, the address is held back for a time that
    // doubles with each further failure, up to maxBackoff.
    void recordFailure(const std::string& key, FailureCost cost, Clock::time_point now);
    // Notes a hashed check asked for: continues the address's retries or begins them anew.
    void noteAsk(const std::string& key, Clock::time_point now);
    // The address's ask was answered Busy (told to come back): its retries go on for
    // placeKeptFor, unless a later answer ends that.
    void tellToWait(const std::string& key, Clock::time_point now);
    // A check of the address is queued; released when it is answered.
    void addPending(const std::string& key, Clock::time_point now);
    void release(const std::string& key, Clock::time_point now);

    std::size_t size() const { return states_.size(); }

  private:
    State& at(const std::string& key, Clock::time_point now);
    // Until when an ask continues the address's retries (asks > 0): retryWindow after the last
    // ask or answer, or placeKeptFor after it was told to come back when that was its last
    // answer.
    Clock::time_point retriesGoOnUntil(const State& state) const;
    void trim(Clock::time_point now);

    const Limits limits_;
    std::unordered_map<std::string, State> states_;
};
