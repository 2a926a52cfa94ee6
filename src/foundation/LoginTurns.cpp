#include "foundation/LoginTurns.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace {

// Asks at once that do not count against an address (a page asking for several admin
// resources together), before it is held to one per retryAfter.
constexpr unsigned kAskBurst = 4;

}  // namespace

LoginTurns::Standing LoginTurns::standing(const LoginAddressTable::State* state,
                                          Clock::time_point now) const {
    if (state == nullptr || state->asks == 0) {
        return {Rank{.failed = state != nullptr && state->failures > 0}, now};  // a first time
    }
    // One ask per retryAfter since the first, beyond a few at once, does not count.
    const auto paced = static_cast<uint64_t>(std::max<Clock::rep>(
        0, (now - state->firstAsk) / std::max(retryAfter_, Clock::duration(1))));
    const uint64_t allowed = kAskBurst + paced;
    const auto early = static_cast<unsigned>(std::min<uint64_t>(
        state->asks > allowed ? state->asks - allowed : 0, std::numeric_limits<unsigned>::max()));
    const Return retrying = !state->retrying                                     ? Return::FirstTime
                            : state->steady >= LoginAddressTable::kSteadyRetries ? Return::Steady
                                                                                 : Return::Retrying;
    return {Rank{.failed = state->failures > 0, .early = early, .retrying = retrying},
            state->firstAsk};
}

LoginTurns::Choice LoginTurns::next(const std::vector<Standing>& waiting) const {
    Choice choice;
    Standing best = waiting.front();
    for (std::size_t i = 1; i < waiting.size(); ++i) {
        const Standing& standing = waiting[i];
        if (standing.rank < best.rank) {
            best = standing;
            choice = {i, false};
        } else if (standing.rank == best.rank && standing.since != best.since) {
            choice.turnTaken = true;
            if (latestNext_ ? standing.since > best.since : standing.since < best.since) {
                best = standing;
                choice.index = i;
            }
        }
    }
    return choice;
}

void LoginTurns::taken(const Choice& choice) {
    if (choice.turnTaken) {
        latestNext_ = !latestNext_;
    }
}

std::optional<std::size_t> LoginTurns::makeWayFor(const Standing& mine,
                                                  const std::vector<Standing>& waiting) {
    // The newest waiting check of the lowest rank makes way for one ranked higher.
    std::optional<std::size_t> victim;
    Rank lowest = mine.rank;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        const Rank& rank = waiting[i].rank;
        if (rank > lowest || (victim && rank == lowest)) {
            lowest = rank;
            victim = i;
        }
    }
    if (victim) {
        return victim;
    }
    // None ranked lower. A retrying client that one of the turns would take before every
    // waiting check of its rank (its retries began before or after all of theirs) takes the
    // place of a middle one, so that both turns keep the checks they would take. First times
    // all began now: they wait for a place.
    if (mine.rank.retrying == Return::FirstTime) {
        return std::nullopt;
    }
    std::vector<std::pair<Clock::time_point, std::size_t>> same;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (waiting[i].rank == mine.rank) {
            same.emplace_back(waiting[i].since, i);
        }
    }
    if (same.size() < 2) {
        return std::nullopt;
    }
    const auto bySince = [](const auto& a, const auto& b) { return a.first < b.first; };
    const auto [earliest, latest] = std::minmax_element(same.begin(), same.end(), bySince);
    if (mine.since >= earliest->first && mine.since <= latest->first) {
        return std::nullopt;
    }
    // With this check among them, the middle one is one of the waiting ones.
    auto middle = same.begin() + static_cast<std::ptrdiff_t>(mine.since < earliest->first
                                                                 ? (same.size() - 1) / 2
                                                                 : same.size() / 2);
    std::nth_element(same.begin(), middle, same.end(), bySince);
    return middle->second;
}
