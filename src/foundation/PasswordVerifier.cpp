#include "foundation/PasswordVerifier.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <boost/asio/post.hpp>

#include "foundation/PasswordHash.h"

namespace {

// Key derivations are background work: the network threads come first on a busy machine.
constexpr int kPoolNiceness = 10;
// Asks at once that do not count against an address (a page asking for several admin
// resources together), before it is held to one per retryAfter.
constexpr unsigned kAskBurst = 4;
// Retries in a row, each retryAfter or more after the answer to the one before, that make an
// address a steady one: a flood's address that happens to come back soon seldom does it so
// several times in a row.
constexpr unsigned kSteadyRetries = 3;

PasswordVerifier::Hooks withDefaults(PasswordVerifier::Hooks hooks) {
    if (!hooks.matchesHash) {
        hooks.matchesHash = verifyPassword;
    }
    if (!hooks.now) {
        hooks.now = [] { return PasswordVerifier::Clock::now(); };
    }
    return hooks;
}

}  // namespace

PasswordVerifier& PasswordVerifier::instance() {
    static PasswordVerifier verifier;
    return verifier;
}

PasswordVerifier::PasswordVerifier() : PasswordVerifier(Limits{}) {}

PasswordVerifier::PasswordVerifier(const Limits& limits, Hooks hooks)
    : limits_(limits), hooks_(withDefaults(std::move(hooks))) {
    keyed_ = RAND_bytes(key_, sizeof key_) == 1;
}

PasswordVerifier::~PasswordVerifier() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
    OPENSSL_cleanse(key_, sizeof key_);
}

std::string PasswordVerifier::pairDigest(const std::string& configured,
                                         const std::string& given) const {
    if (!keyed_) {
        return {};
    }
    // The configured text's length goes first, so that no two pairs give the same input.
    std::string input;
    input.reserve(8 + configured.size() + given.size());
    uint64_t length = configured.size();
    for (int shift = 56; shift >= 0; shift -= 8) {
        input.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    input += configured;
    input += given;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(input.data()),
             input.size(), digest, &digestLength) == nullptr) {
        OPENSSL_cleanse(input.data(), input.size());
        return {};
    }
    OPENSSL_cleanse(input.data(), input.size());
    return std::string(reinterpret_cast<const char*>(digest), digestLength);
}

bool PasswordVerifier::rememberedLocked(const std::string& digest) {
    if (digest.empty()) {
        return false;
    }
    auto it = rememberedIndex_.find(digest);
    if (it == rememberedIndex_.end()) {
        return false;
    }
    remembered_.splice(remembered_.begin(), remembered_, it->second);
    return true;
}

void PasswordVerifier::rememberLocked(const std::string& digest) {
    if (digest.empty() || limits_.maxRemembered == 0 || rememberedLocked(digest)) {
        return;
    }
    remembered_.push_front(digest);
    rememberedIndex_[digest] = remembered_.begin();
    while (remembered_.size() > limits_.maxRemembered) {
        rememberedIndex_.erase(remembered_.back());
        remembered_.pop_back();
    }
}

PasswordVerifier::AddressState* PasswordVerifier::findLocked(const std::string& address,
                                                             Clock::time_point now) {
    auto it = addresses_.find(address);
    if (it == addresses_.end()) {
        return nullptr;
    }
    AddressState& state = it->second;
    if (state.failures > 0 && now - state.lastFailure >= limits_.forgetAfter &&
        now >= state.notBefore) {
        state.failures = 0;
    }
    return &state;
}

PasswordVerifier::AddressState& PasswordVerifier::addressLocked(const std::string& address,
                                                                Clock::time_point now) {
    if (AddressState* state = findLocked(address, now)) {
        return *state;
    }
    trimAddressesLocked(now);
    return addresses_.emplace(address, AddressState{}).first->second;
}

PasswordVerifier::Standing PasswordVerifier::standingLocked(const std::string& address,
                                                            Clock::time_point now) {
    const AddressState* state = findLocked(address, now);
    if (state == nullptr || state->asks == 0) {
        return {Rank{.failed = state != nullptr && state->failures > 0}, now};  // a first time
    }
    // One ask per retryAfter since the first, beyond a few at once, does not count.
    const auto paced = static_cast<uint64_t>(std::max<Clock::rep>(
        0, (now - state->firstAsk) / std::max(limits_.retryAfter, Clock::duration(1))));
    const uint64_t allowed = kAskBurst + paced;
    const auto early = static_cast<unsigned>(std::min<uint64_t>(
        state->asks > allowed ? state->asks - allowed : 0, std::numeric_limits<unsigned>::max()));
    const Return retrying = !state->retrying                  ? Return::FirstTime
                            : state->steady >= kSteadyRetries ? Return::Steady
                                                              : Return::Retrying;
    return {Rank{.failed = state->failures > 0, .early = early, .retrying = retrying},
            state->firstAsk};
}

bool PasswordVerifier::isHeldBackLocked(const std::string& address, Clock::time_point now) {
    const AddressState* state = findLocked(address, now);
    return state != nullptr && now < state->notBefore;
}

void PasswordVerifier::trimAddressesLocked(Clock::time_point now) {
    if (addresses_.size() < limits_.maxAddresses) {
        return;
    }
    // Let go of a sixteenth at once (at least one), so that a stream of new addresses pays
    // for the sort once in a while, not at each address. Addresses with a check waiting or
    // running stay: there are never more of them than checks may wait.
    const std::size_t keep =
        limits_.maxAddresses - std::min(limits_.maxAddresses, 1 + limits_.maxAddresses / 16);
    struct Candidate {
        bool inBackoff;  // has failed often enough to be held back
        Clock::time_point since;
        decltype(addresses_)::iterator entry;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(addresses_.size());
    for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
        const AddressState& state = it->second;
        if (state.pending > 0) {
            continue;
        }
        const bool forgotten =
            now - state.lastFailure >= limits_.forgetAfter && now >= state.notBefore;
        const bool inBackoff = !forgotten && state.failures >= limits_.freeFailures;
        // Not held back: the one that asked or failed longest ago goes first. Held back (also
        // between two waits, its failures still counting): the one whose wait ends first.
        candidates.push_back(
            {inBackoff, inBackoff ? state.notBefore : std::max(state.lastFailure, state.lastAsk),
             it});
    }
    const std::size_t excess = addresses_.size() - std::min(keep, addresses_.size());
    const std::size_t count = std::min(excess, candidates.size());
    auto order = [](const Candidate& a, const Candidate& b) {
        return a.inBackoff != b.inBackoff ? !a.inBackoff : a.since < b.since;
    };
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                     candidates.end(), order);
    for (std::size_t i = 0; i < count; ++i) {
        addresses_.erase(candidates[i].entry);
    }
}

void PasswordVerifier::recordLocked(const std::string& address, bool accepted,
                                    Clock::time_point now) {
    if (accepted) {
        auto it = addresses_.find(address);
        if (it != addresses_.end()) {
            if (it->second.pending == 0) {
                addresses_.erase(it);
            } else {
                it->second.failures = 0;
                it->second.notBefore = {};
            }
        }
        return;
    }
    AddressState& state = addressLocked(address, now);
    ++state.failures;
    state.lastFailure = now;
    if (state.failures < limits_.freeFailures) {
        return;
    }
    const unsigned doublings = std::min(state.failures - limits_.freeFailures, 20u);
    Clock::duration wait = limits_.firstBackoff;
    for (unsigned i = 0; i < doublings && wait < limits_.maxBackoff; ++i) {
        wait *= 2;
    }
    state.notBefore = now + std::min(wait, limits_.maxBackoff);
}

void PasswordVerifier::releaseLocked(const std::string& address, Clock::time_point now) {
    auto it = addresses_.find(address);
    if (it == addresses_.end() || it->second.pending == 0) {
        return;
    }
    --it->second.pending;
    it->second.lastAnswer = now;
}

std::deque<PasswordVerifier::Job>::iterator PasswordVerifier::dropLocked(
    std::deque<Job>::iterator it, PasswordCheck answer, Clock::time_point now,
    std::vector<Dropped>& dropped) {
    releaseLocked(it->address, now);
    dropped.push_back({std::move(*it), answer});
    return queue_.erase(it);
}

void PasswordVerifier::answerDropped(std::vector<Dropped>& dropped) {
    for (Dropped& entry : dropped) {
        OPENSSL_cleanse(entry.job.given.data(), entry.job.given.size());
        boost::asio::post(entry.job.executor, [done = std::move(entry.job.done),
                                               answer = entry.answer] { done(answer); });
    }
    dropped.clear();
}

void PasswordVerifier::noteAttemptLocked(const std::string& address, Clock::time_point now) {
    AddressState& state = addressLocked(address, now);
    // An ask refused at once was answered when it was made.
    const Clock::time_point answered = std::max(state.lastAsk, state.lastAnswer);
    if (state.asks == 0 || now - answered > limits_.retryWindow) {
        state.asks = 0;
        state.firstAsk = now;
        state.retrying = false;
        state.steady = 0;
    } else if (state.pending == 0) {
        // An earlier ask was answered, and this one follows it: sooner than it was told, it
        // breaks the row of steady retries.
        state.retrying = true;
        state.steady =
            now - answered >= limits_.retryAfter ? std::min(state.steady + 1, kSteadyRetries) : 0;
    }
    if (state.asks < std::numeric_limits<unsigned>::max()) {
        ++state.asks;
    }
    state.lastAsk = now;
}

bool PasswordVerifier::hasRoomLocked(const std::string& address) {
    auto it = addresses_.find(address);
    const std::size_t pending = it == addresses_.end() ? 0 : it->second.pending;
    return pending < limits_.maxPerAddress && queue_.size() + running_ < limits_.maxWaiting;
}

bool PasswordVerifier::makeRoomLocked(const std::string& address, Clock::time_point now,
                                      std::vector<Dropped>& dropped) {
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->abandoned && it->abandoned()) {
            it = dropLocked(it, PasswordCheck::Abandoned, now, dropped);
        } else {
            ++it;
        }
    }
    if (hasRoomLocked(address)) {
        return true;
    }
    auto own = addresses_.find(address);
    if (queue_.empty() ||
        (own != addresses_.end() && own->second.pending >= limits_.maxPerAddress)) {
        return false;
    }
    // The newest waiting check of the lowest rank makes way for one ranked higher.
    const Standing mine = standingLocked(address, now);
    auto victim = queue_.end();
    Rank lowest = mine.rank;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        const Rank rank = standingLocked(it->address, now).rank;
        if (rank > lowest || (victim != queue_.end() && rank == lowest)) {
            lowest = rank;
            victim = it;
        }
    }
    if (victim == queue_.end()) {
        // None ranked lower. A retrying client that one of the turns would take before every
        // waiting check of its rank (its retries began before or after all of theirs) takes
        // the place of a middle one, so that both turns keep the checks they would take.
        // First times all began now: they wait for a place.
        if (mine.rank.retrying == Return::FirstTime) {
            return false;
        }
        std::vector<std::pair<Clock::time_point, std::deque<Job>::iterator>> same;
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (const Standing standing = standingLocked(it->address, now);
                standing.rank == mine.rank) {
                same.emplace_back(standing.since, it);
            }
        }
        const auto bySince = [](const auto& a, const auto& b) { return a.first < b.first; };
        if (same.size() < 2) {
            return false;
        }
        const auto [earliest, latest] = std::minmax_element(same.begin(), same.end(), bySince);
        if (mine.since >= earliest->first && mine.since <= latest->first) {
            return false;
        }
        // With this check among them, the middle one is one of the waiting ones.
        auto middle = same.begin() + static_cast<std::ptrdiff_t>(mine.since < earliest->first
                                                                     ? (same.size() - 1) / 2
                                                                     : same.size() / 2);
        std::nth_element(same.begin(), middle, same.end(), bySince);
        victim = middle->second;
    }
    dropLocked(victim, PasswordCheck::Busy, now, dropped);
    return true;
}

void PasswordVerifier::verify(PasswordCheckRequest request,
                              const boost::asio::any_io_executor& executor, Done done) {
    const Clock::time_point now = hooks_.now();
    if (!isPasswordHash(request.configured) || request.given.empty()) {
        // Plain text (or nothing configured, or nothing given, which never matches): a
        // constant-time comparison, answered at once, unless the address is held back.
        bool heldBack = false;
        {
            std::lock_guard lock(mutex_);
            heldBack = isHeldBackLocked(request.clientAddress, now);
        }
        if (heldBack) {
            done(PasswordCheck::Throttled);
            return;
        }
        const bool accepted = verifyPassword(request.configured, request.given);
        {
            std::lock_guard lock(mutex_);
            recordLocked(request.clientAddress, accepted, now);
        }
        done(accepted ? PasswordCheck::Accepted : PasswordCheck::Rejected);
        return;
    }
    std::string digest = pairDigest(request.configured, request.given);
    PasswordCheck answer = PasswordCheck::Busy;
    bool queued = false;
    std::vector<Dropped> dropped;
    {
        std::lock_guard lock(mutex_);
        // Held back before anything else: a remembered pair answered during the hold-back
        // would let the address try passwords at no cost.
        if (isHeldBackLocked(request.clientAddress, now)) {
            answer = PasswordCheck::Throttled;
        } else if (rememberedLocked(digest)) {
            recordLocked(request.clientAddress, true, now);
            answer = PasswordCheck::Accepted;
        } else if (!stopping_) {
            noteAttemptLocked(request.clientAddress, now);
            if (hasRoomLocked(request.clientAddress) ||
                makeRoomLocked(request.clientAddress, now, dropped)) {
                ++addressLocked(request.clientAddress, now).pending;
                queue_.push_back(Job{std::move(request.configured), std::move(request.given),
                                     std::move(request.clientAddress), std::move(digest),
                                     std::move(request.abandoned), request.deadline, executor,
                                     std::move(done), now});
                while (threads_.size() < std::max(1u, limits_.threads)) {
                    threads_.emplace_back([this] { run(); });
                }
                wake_.notify_one();
                queued = true;
            }
        }
    }
    answerDropped(dropped);
    if (!queued) {
        done(answer);
    }
}

bool PasswordVerifier::takeNextLocked(Job& job, Clock::time_point now,
                                      std::vector<Dropped>& dropped) {
    while (!queue_.empty()) {
        Rank bestRank = standingLocked(queue_.front().address, now).rank;
        for (const Job& waiting : queue_) {
            bestRank = std::min(bestRank, standingLocked(waiting.address, now).rank);
        }
        if (bestRank.retrying != Return::FirstTime) {
            // A retrying client goes first: first times that have waited as long as a refused
            // client does before it comes back are refused, and come back as retrying ones.
            for (auto it = queue_.begin(); it != queue_.end();) {
                if (now - it->queued >= limits_.retryAfter &&
                    standingLocked(it->address, now).rank.retrying == Return::FirstTime) {
                    it = dropLocked(it, PasswordCheck::Busy, now, dropped);
                } else {
                    ++it;
                }
            }
        }
        // The best rank; within it, turn about, the one whose retries began last and the one
        // whose began first (the first queued among equals).
        auto next = queue_.begin();
        Standing best = standingLocked(next->address, now);
        bool turnTaken = false;  // checks of the best rank began at different times
        for (auto it = std::next(queue_.begin()); it != queue_.end(); ++it) {
            const Standing standing = standingLocked(it->address, now);
            if (standing.rank < best.rank) {
                best = standing;
                next = it;
                turnTaken = false;
            } else if (standing.rank == best.rank && standing.since != best.since) {
                turnTaken = true;
                if (latestNext_ ? standing.since > best.since : standing.since < best.since) {
                    best = standing;
                    next = it;
                }
            }
        }
        if (next->abandoned && next->abandoned()) {
            dropLocked(next, PasswordCheck::Abandoned, now, dropped);
        } else if (now > next->deadline) {
            dropLocked(next, PasswordCheck::Busy, now, dropped);
        } else {
            if (turnTaken) {
                latestNext_ = !latestNext_;
            }
            job = std::move(*next);
            queue_.erase(next);
            return true;
        }
    }
    return false;
}

void PasswordVerifier::run() {
    // Linux gives each thread its own nice value; a failure only leaves the default.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kPoolNiceness);
    std::vector<Dropped> dropped;
    while (true) {
        Job job;
        bool taken = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            taken = takeNextLocked(job, hooks_.now(), dropped);
            // Counts as running until the dropped checks are answered too (see below).
            ++running_;
        }
        answerDropped(dropped);
        if (taken) {
            const bool accepted = hooks_.matchesHash(job.configured, job.given);
            OPENSSL_cleanse(job.given.data(), job.given.size());
            bool answer = false;
            {
                std::lock_guard lock(mutex_);
                const Clock::time_point now = hooks_.now();
                releaseLocked(job.address, now);
                if (accepted) {
                    rememberLocked(job.digest);
                }
                recordLocked(job.address, accepted, now);
                answer = !stopping_;
            }
            if (answer) {
                boost::asio::post(job.executor, [done = std::move(job.done), accepted] {
                    done(accepted ? PasswordCheck::Accepted : PasswordCheck::Rejected);
                });
            }
        }
        // Everything of the caller's (its executor, an unanswered callback holding its
        // connection) goes while the check still counts as running, so that once waitIdle()
        // returns nothing here refers to an executor that may be destroyed.
        job = Job{};
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        idle_.notify_all();
    }
}

void PasswordVerifier::waitIdle() {
    std::deque<Job> dropped;
    {
        std::unique_lock lock(mutex_);
        dropped.swap(queue_);
        const Clock::time_point now = hooks_.now();
        for (const Job& job : dropped) {
            releaseLocked(job.address, now);
        }
        idle_.wait(lock, [this] { return running_ == 0; });
    }
}

std::size_t PasswordVerifier::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}
