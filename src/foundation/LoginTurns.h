#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/LoginAddressTable.h"

// Which waiting password check runs next, and which one makes way when every place is taken.
// Checks go by rank, best first:
//   1. addresses without a recent failure;
//   2. addresses that keep to one ask per retryAfter (a few at once are allowed): one that
//      asks faster falls behind by the asks it made too early;
//   3. retrying clients, that is addresses that ask again within retryWindow of the answer to
//      their previous ask (refused as Busy or not; asking again while a check still waits is
//      no retry), ahead of the others, and among them first those whose last few retries all
//      came back as told (retryAfter or more after the answer). A client that comes back as
//      told is never behind an address asking for the first time, and a flood from more
//      addresses than the table holds only brings first times, since the table has forgotten
//      those addresses by the time they return. One it happens to send again soon retries
//      too, but briefly and seldom as told several times in a row, so that a client that keeps
//      coming back soon began before all of those;
// and among the checks of the best rank, turn about, the client that began retrying last and
// the one that began first (by the first ask of their current retries). However many begin
// after it, a retrying client waits at most for those of its rank that began before it and
// still retry, each checked once (its failure then puts it behind), and for none of them while
// it is the latest to begin. A newcomer takes the place of the newest waiting check of a lower
// rank or, when one of the turns would take it before every waiting check of its own rank, of
// a middle one of them.
//
// Not thread safe: the verifier's mutex guards it.
class LoginTurns {
  public:
    using Clock = std::chrono::steady_clock;
    // How an address comes back, best first.
    enum class Return : uint8_t {
        Steady,     // its last few retries each came retryAfter or more after the answer
        Retrying,   // LoginAddressTable::State::retrying
        FirstTime,  // not retrying
    };
    // The lowest goes first.
    struct Rank {
        bool failed = false;  // a failure lately
        unsigned early = 0;   // asks sooner than one per retryAfter (beyond a few) allows
        Return retrying = Return::FirstTime;
        auto operator<=>(const Rank&) const = default;
    };
    struct Standing {
        Rank rank;
        Clock::time_point since;  // the first ask of the address's current retries
    };
    struct Choice {
        std::size_t index = 0;
        bool turnTaken = false;  // checks of the best rank began at different times
    };

    explicit LoginTurns(Clock::duration retryAfter) : retryAfter_(retryAfter) {}

    // The standing of an address (state null: it has none), asking now.
    Standing standing(const LoginAddressTable::State* state, Clock::time_point now) const;
    // Which of the waiting checks (not empty; by their standings, in the order queued) goes
    // next: the best rank, and within it, turn about, the one whose retries began last and the
    // one whose began first (the first queued among equals).
    Choice next(const std::vector<Standing>& waiting) const;
    // The chosen check runs: the next turn among equals goes the other way.
    void taken(const Choice& choice);
    // Which waiting check makes way for a newcomer with the standing `mine` when every place
    // is taken; none when it must wait for a place.
    static std::optional<std::size_t> makeWayFor(const Standing& mine,
                                                 const std::vector<Standing>& waiting);

  private:
    const Clock::duration retryAfter_;
    // Whether the next turn among checks of one rank goes to the one whose retries began last
    // (else to the one whose began first).
    bool latestNext_ = false;
};
