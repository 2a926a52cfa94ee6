/*
 * Tracks login attempts per client address. loginAddressKey turns an address into a table key, and
 * each key's State holds counts of failures and of asks, backoff deadlines and the number of
 * checks in progress. find lazily clears failures once they are old enough, at creates entries,
 * and trim bounds the table at maxAddresses. addPending and release bracket each running check.
 * recordFailure sets exponential hold-backs, while noteAsk and tellToWait track how a client paces
 * its retries; trim uses both to decide which entries to keep.
 */
#include "foundation/LoginAddressTable.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <boost/asio/ip/address.hpp>

std::string loginAddressKey(std::string_view address) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
    if (ec) {
        // An unparsable string is quoted and cut to kMaxLoginNameLength, so its key cannot equal
        // the key of a parsed address, which never contains quotes.
        return '"' + std::string(address.substr(0, kMaxLoginNameLength)) + '"';
    }
    if (parsed.is_v4()) {
        return parsed.to_string();
    }
    const boost::asio::ip::address_v6 v6 = parsed.to_v6();
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    static constexpr std::array<unsigned char, 12> kNat64Prefix = {0x00, 0x64, 0xff, 0x9b};
    // Mapped addresses, and those whose leading bytes equal kNat64Prefix (its unlisted entries are
    // zero), share a key with the IPv4 address held in their last four bytes.
    if (v6.is_v4_mapped() || std::equal(kNat64Prefix.begin(), kNat64Prefix.end(), bytes.begin())) {
        return boost::asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]})
            .to_string();
    }
    // The last eight bytes are zeroed so that every address in one /64 shares a key: for example,
    // 2001:db8:1:2::5 and 2001:db8:1:2:ffff::9 both become "2001:db8:1:2::/64".
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

LoginAddressTable::State* LoginAddressTable::find(const std::string& key, Clock::time_point now) {
    auto it = states_.find(key);
    if (it == states_.end()) {
        return nullptr;
    }
    State& state = it->second;
    // Failures are forgotten only once forgetAfter has passed since the last one and any hold-back
    // is over. The entry itself stays, since its ask and pending data still count.
    if (state.failures > 0 && now - state.lastFailure >= limits_.forgetAfter &&
        now >= state.notBefore) {
        state.failures = 0;
        state.costlyFailures = 0;
    }
    return &state;
}

LoginAddressTable::State& LoginAddressTable::at(const std::string& key, Clock::time_point now) {
    if (State* state = find(key, now)) {
        return *state;
    }
    // Trimming happens before the insert and only when the table is full. Entries with checks
    // pending are never removed, so the table can stay above its limit.
    trim(now);
    return states_.emplace(key, State{}).first->second;
}

bool LoginAddressTable::isHeldBack(const std::string& key, Clock::time_point now) {
    const State* state = find(key, now);
    return state != nullptr && now < state->notBefore;
}

std::size_t LoginAddressTable::pending(const std::string& key) const {
    auto it = states_.find(key);
    return it == states_.end() ? 0 : it->second.pending;
}

void LoginAddressTable::trim(Clock::time_point now) {
    if (states_.size() < limits_.maxAddresses) {
        return;
    }
    // Let go of a sixteenth at once (at least one), so that a stream of new addresses pays
    // for the sort once in a while, not at each address. Addresses with a check waiting or
    // running stay: there are never more of them than checks may wait.
    const std::size_t keep =
        limits_.maxAddresses - std::min(limits_.maxAddresses, 1 + limits_.maxAddresses / 16);
    // The classes of the header comment, the first let go first.
    enum class Keep : uint8_t { Nothing, HeldBack, Asking, CostlyBackoff };
    struct Candidate {
        Keep keep;
        Clock::time_point since;  // within a class, the earliest goes first
        decltype(states_)::iterator entry;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(states_.size());
    for (auto it = states_.begin(); it != states_.end(); ++it) {
        const State& state = it->second;
        if (state.pending > 0) {
            continue;
        }
        const bool heldBack = now < state.notBefore;
        const bool forgotten = now - state.lastFailure >= limits_.forgetAfter && !heldBack;
        const Clock::time_point answered = std::max(state.lastAsk, state.lastAnswer);
        if (state.failures > 0 && !forgotten && state.costlyFailures >= limits_.freeFailures) {
            candidates.push_back({Keep::CostlyBackoff, state.notBefore, it});
        } else if (state.asks > 0 && now <= retriesGoOnUntil(state)) {
            candidates.push_back({Keep::Asking, answered, it});
        } else if (heldBack) {
            candidates.push_back({Keep::HeldBack, state.notBefore, it});
        } else {
            candidates.push_back({Keep::Nothing, std::max(state.lastFailure, answered), it});
        }
    }
    const std::size_t excess = states_.size() - std::min(keep, states_.size());
    const std::size_t count = std::min(excess, candidates.size());
    auto order = [](const Candidate& a, const Candidate& b) {
        return a.keep != b.keep ? a.keep < b.keep : a.since < b.since;
    };
    // nth_element moves the `count` lowest entries (first by class, then earliest `since`) to the
    // front without fully sorting the rest.
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                     candidates.end(), order);
    for (std::size_t i = 0; i < count; ++i) {
        states_.erase(candidates[i].entry);
    }
}

void LoginAddressTable::recordSuccess(const std::string& key) {
    auto it = states_.find(key);
    if (it == states_.end()) {
        return;
    }
    // With no check running, success removes the entry entirely. Otherwise the entry must survive
    // so that release can lower its pending count, and only its penalties are cleared.
    if (it->second.pending == 0) {
        states_.erase(it);
    } else {
        it->second.failures = 0;
        it->second.costlyFailures = 0;
        it->second.notBefore = {};
    }
}

void LoginAddressTable::recordFailure(const std::string& key, FailureCost cost,
                                      Clock::time_point now) {
    State& state = at(key, now);
    ++state.failures;
    if (cost == FailureCost::Derivation) {
        ++state.costlyFailures;
    }
    state.lastFailure = now;
    if (state.failures < limits_.freeFailures) {
        return;
    }
    // For example, with freeFailures 3, the third failure waits firstBackoff and the fifth waits
    // four times that, capped at maxBackoff. Both the cap of 20 doublings and the loop's stop at
    // maxBackoff keep the duration from overflowing.
    const unsigned doublings = std::min(state.failures - limits_.freeFailures, 20u);
    Clock::duration wait = limits_.firstBackoff;
    for (unsigned i = 0; i < doublings && wait < limits_.maxBackoff; ++i) {
        wait *= 2;
    }
    state.notBefore = now + std::min(wait, limits_.maxBackoff);
}

LoginAddressTable::Clock::time_point LoginAddressTable::retriesGoOnUntil(const State& state) const {
    // An ask refused at once was answered when it was made.
    const Clock::time_point answered = std::max(state.lastAsk, state.lastAnswer);
    Clock::time_point until = answered + limits_.retryWindow;
    if (state.toldToWait >= answered) {
        // Told to come back, and nothing answered since: a browser ignores Retry-After, and a
        // person reloads at a person's pace.
        until = std::max(until, state.toldToWait + limits_.placeKeptFor);
    }
    return until;
}

void LoginAddressTable::noteAsk(const std::string& key, Clock::time_point now) {
    State& state = at(key, now);
    const Clock::time_point answered = std::max(state.lastAsk, state.lastAnswer);
    // A new series of asks starts when there were none before or when the last retry window has
    // closed.
    if (state.asks == 0 || now > retriesGoOnUntil(state)) {
        state.asks = 0;
        state.firstAsk = now;
        state.retrying = false;
        state.steady = 0;
    } else if (state.pending == 0) {
        // An earlier ask was answered, and this one follows it: sooner than it was told, it
        // breaks the row of steady retries.
        state.retrying = true;
        // Asks made while a check is still pending leave the retry state untouched.
        state.steady =
            now - answered >= limits_.retryAfter ? std::min(state.steady + 1, kSteadyRetries) : 0;
    }
    // The counter saturates instead of wrapping around to zero.
    if (state.asks < std::numeric_limits<unsigned>::max()) {
        ++state.asks;
    }
    state.lastAsk = now;
}

void LoginAddressTable::tellToWait(const std::string& key, Clock::time_point now) {
    auto it = states_.find(key);
    if (it != states_.end()) {
        // Only an existing entry is marked; this never creates one.
        it->second.toldToWait = now;
    }
}

void LoginAddressTable::addPending(const std::string& key, Clock::time_point now) {
    ++at(key, now).pending;
}

void LoginAddressTable::release(const std::string& key, Clock::time_point now) {
    auto it = states_.find(key);
    // A release without a matching addPending is ignored, so pending cannot underflow.
    if (it == states_.end() || it->second.pending == 0) {
        return;
    }
    --it->second.pending;
    // lastAnswer is the time from which retriesGoOnUntil and trim's Asking class measure.
    it->second.lastAnswer = now;
}
