/*
 * Answers client password checks, keeping slow key derivations off the caller's thread. An empty
 * given password and a plain configured one are answered on the caller's thread; a hashed one is
 * first checked against the address table and against remembered HMAC digests of pairs that
 * passed, then queued as a Job for worker threads started on demand. verify() queues under mutex_,
 * and run() takes jobs through takeNextLocked in the order LoginTurns picks. It derives the key
 * outside the lock, records the outcome for the address and posts the answer to the caller's
 * executor. Checks removed unanswered gather in a Dropped vector under the lock and are answered
 * by answerDropped only after it is released.
 */
#include "foundation/PasswordVerifier.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <boost/asio/post.hpp>

#include "foundation/PasswordHash.h"

namespace {

// Key derivations are background work: the network threads come first on a busy machine.
constexpr int kPoolNiceness = 10;
// Fills only the hooks left empty, so a test may replace one hook and keep the real other.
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

// A function-local static, built on its first call with the default Limits and never rebuilt.
PasswordVerifier& PasswordVerifier::instance() {
    static PasswordVerifier verifier;
    return verifier;
}

PasswordVerifier::PasswordVerifier() : PasswordVerifier(Limits{}) {}

// turns_ and addresses_ take their settings from the same Limits, so both agree on retryAfter and
// the backoff figures.
PasswordVerifier::PasswordVerifier(const Limits& limits, Hooks hooks)
    : limits_(limits),
      hooks_(withDefaults(std::move(hooks))),
      turns_(limits.retryAfter),
      addresses_({.maxAddresses = limits.maxAddresses,
                  .freeFailures = limits.freeFailures,
                  .firstBackoff = limits.firstBackoff,
                  .maxBackoff = limits.maxBackoff,
                  .forgetAfter = limits.forgetAfter,
                  .retryAfter = limits.retryAfter,
                  .retryWindow = limits.retryWindow,
                  .placeKeptFor = limits.placeKeptFor}) {
    // RAND_bytes reports success as 1; on any other result keyed_ stays false, pairDigest returns
    // empty, and no pair is ever remembered.
    keyed_ = RAND_bytes(key_, sizeof key_) == 1;
}

PasswordVerifier::~PasswordVerifier() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // The waiting jobs are moved out under the lock so no worker can take one, and their
        // callbacks are destroyed unanswered when this destructor ends.
        dropped.swap(queue_);
    }
    // Every worker wakes, sees stopping_ and returns; a worker in the middle of a derivation
    // finishes it but posts nothing, because its answer flag reads stopping_.
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
    OPENSSL_cleanse(key_, sizeof key_);
}

// Returns an HMAC-SHA256 of the length-prefixed pair, or empty when there is no key or HMAC fails;
// an empty digest is never looked up or stored.
std::string PasswordVerifier::pairDigest(const std::string& configured,
                                         const std::string& given) const {
    if (!keyed_) {
        return {};
    }
    // The configured text's length goes first, so that no two pairs give the same input.
    std::string input;
    input.reserve(8 + configured.size() + given.size());
    // The length is written as 8 big-endian bytes: "abc"+"def" and "abcd"+"ef" give the same 6
    // bytes, but their prefixes end in 03 and 04, so the inputs differ.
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
        // The buffer holds the given password in clear text, so it is wiped on both the failing
        // and the succeeding path.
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
    // A hit moves to the front, so remembered_ stays ordered from most to least recently used and
    // eviction takes the back.
    remembered_.splice(remembered_.begin(), remembered_, it->second);
    return true;
}

void PasswordVerifier::rememberLocked(const std::string& digest) {
    // A pair already remembered is only moved to the front by rememberedLocked, never added twice.
    if (digest.empty() || limits_.maxRemembered == 0 || rememberedLocked(digest)) {
        return;
    }
    remembered_.push_front(digest);
    rememberedIndex_[digest] = remembered_.begin();
    // With maxRemembered 256, adding a 257th pair drops the least recently used one from both the
    // list and its index.
    while (remembered_.size() > limits_.maxRemembered) {
        rememberedIndex_.erase(remembered_.back());
        remembered_.pop_back();
    }
}

LoginTurns::Standing PasswordVerifier::standingLocked(const std::string& address,
                                                      Clock::time_point now) {
    return turns_.standing(addresses_.find(address, now), now);
}

// The vector is in queue_ order, so an index that LoginTurns returns is also an offset into
// queue_.
std::vector<LoginTurns::Standing> PasswordVerifier::waitingStandingsLocked(Clock::time_point now) {
    std::vector<LoginTurns::Standing> standings;
    standings.reserve(queue_.size());
    for (const Job& job : queue_) {
        standings.push_back(standingLocked(job.address, now));
    }
    return standings;
}

// Returns the address's pending place, and for Busy marks the address as told to come back, before
// moving the job to dropped; the caller answers it once the lock is released.
std::deque<PasswordVerifier::Job>::iterator PasswordVerifier::dropLocked(
    std::deque<Job>::iterator it, PasswordCheck answer, Clock::time_point now,
    std::vector<Dropped>& dropped) {
    addresses_.release(it->address, now);
    if (answer == PasswordCheck::Busy) {
        addresses_.tellToWait(it->address, now);
    }
    dropped.push_back({std::move(*it), answer});
    return queue_.erase(it);
}

void PasswordVerifier::answerDropped(std::vector<Dropped>& dropped) {
    for (Dropped& entry : dropped) {
        // The given password is wiped before the job's remains are handed over; only done and the
        // answer are posted to the executor.
        OPENSSL_cleanse(entry.job.given.data(), entry.job.given.size());
        boost::asio::post(entry.job.executor, [done = std::move(entry.job.done),
                                               answer = entry.answer] { done(answer); });
    }
    dropped.clear();
}

// Queued and running checks share maxWaiting: with 30 waiting and 2 running under the default 32,
// there is no room.
bool PasswordVerifier::hasRoomLocked(const std::string& address) {
    return addresses_.pending(address) < limits_.maxPerAddress &&
           queue_.size() + running_ < limits_.maxWaiting;
}

// Clients that left are swept first, because freeing their places may be enough without displacing
// anyone.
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
    // When every place is held by a running check, or this address already has maxPerAddress
    // pending, no waiting check is displaced.
    if (queue_.empty() || addresses_.pending(address) >= limits_.maxPerAddress) {
        return false;
    }
    const auto victim =
        LoginTurns::makeWayFor(standingLocked(address, now), waitingStandingsLocked(now));
    if (!victim) {
        return false;
    }
    // The victim index counts positions in queue_, in the order of waitingStandingsLocked.
    dropLocked(queue_.begin() + static_cast<std::ptrdiff_t>(*victim), PasswordCheck::Busy, now,
               dropped);
    return true;
}

void PasswordVerifier::verify(PasswordCheckRequest request,
                              const boost::asio::any_io_executor& executor, Done done) {
    if (request.given.empty()) {
        // Nothing given never matches. It is refused before the address is looked at: it costs
        // nothing, so it must neither count against the address nor take a place in its table.
        done(PasswordCheck::Rejected);
        return;
    }
    // The time is read once, and the same value is used for every table update this ask causes.
    const Clock::time_point now = hooks_.now();
    const std::string address = loginAddressKey(request.clientAddress);
    if (!isPasswordHash(request.configured)) {
        // Plain text (or nothing configured, which never matches): a constant-time
        // comparison, answered at once, unless the address is held back.
        bool heldBack = false;
        {
            std::lock_guard lock(mutex_);
            heldBack = addresses_.isHeldBack(address, now);
        }
        if (heldBack) {
            done(PasswordCheck::Throttled);
            return;
        }
        // The comparison runs outside the lock; the outcome is recorded only after it, under the
        // lock again.
        const bool accepted = verifyPassword(request.configured, request.given);
        {
            std::lock_guard lock(mutex_);
            if (accepted) {
                addresses_.recordSuccess(address);
            } else {
                addresses_.recordFailure(address, FailureCost::Comparison, now);
            }
        }
        done(accepted ? PasswordCheck::Accepted : PasswordCheck::Rejected);
        return;
    }
    // The HMAC is computed before the lock is taken, so hashing the password never holds up other
    // threads.
    std::string digest = pairDigest(request.configured, request.given);
    PasswordCheck answer = PasswordCheck::Busy;
    bool queued = false;
    std::vector<Dropped> dropped;
    {
        std::lock_guard lock(mutex_);
        // Held back before anything else: a remembered pair answered during the hold-back
        // would let the address try passwords at no cost.
        if (addresses_.isHeldBack(address, now)) {
            answer = PasswordCheck::Throttled;
        } else if (rememberedLocked(digest)) {
            addresses_.recordSuccess(address);
            answer = PasswordCheck::Accepted;
        } else if (!stopping_) {
            // The ask is noted before the room check, so an ask that is turned away still counts
            // toward the address's pace of retries.
            addresses_.noteAsk(address, now);
            if (hasRoomLocked(address) || makeRoomLocked(address, now, dropped)) {
                addresses_.addPending(address, now);
                queue_.push_back(Job{std::move(request.configured), std::move(request.given),
                                     address, std::move(digest), std::move(request.abandoned),
                                     request.deadline, executor, std::move(done), now});
                // Workers start on the first queued job, and at least one starts even when
                // limits_.threads is 0.
                while (threads_.size() < std::max(1u, limits_.threads)) {
                    threads_.emplace_back([this] { run(); });
                }
                wake_.notify_one();
                queued = true;
            } else {
                // Without room the check stays unanswered here; answer is still Busy, so done
                // below reports Busy and the client is told to come back.
                addresses_.tellToWait(address, now);
            }
        }
    }
    // Displaced checks are answered outside the lock, before the caller's own done, which runs
    // only when nothing was queued.
    answerDropped(dropped);
    if (!queued) {
        done(answer);
    }
}

bool PasswordVerifier::takeNextLocked(Job& job, Clock::time_point now,
                                      std::vector<Dropped>& dropped) {
    while (!queue_.empty()) {
        std::vector<LoginTurns::Standing> standings = waitingStandingsLocked(now);
        // Picks the best-ranked waiting check; the loop condition keeps standings non-empty for
        // min_element.
        const bool retryingFirst =
            std::min_element(standings.begin(), standings.end(), [](const auto& a, const auto& b) {
                return a.rank < b.rank;
            })->rank.retrying != LoginTurns::Return::FirstTime;
        if (retryingFirst) {
            // A retrying client goes first: first times that have waited as long as a refused
            // client does before it comes back are refused, and come back as retrying ones.
            std::size_t i = 0;
            // i indexes the standings taken before the sweep, so it advances on an erase too; the
            // retrying check that started the sweep is never dropped, so the queue stays
            // non-empty.
            for (auto it = queue_.begin(); it != queue_.end(); ++i) {
                if (now - it->queued >= limits_.retryAfter &&
                    standings[i].rank.retrying == LoginTurns::Return::FirstTime) {
                    it = dropLocked(it, PasswordCheck::Busy, now, dropped);
                } else {
                    ++it;
                }
            }
            // Erasures shift the positions, so the standings are taken again before turns_.next
            // picks an index.
            standings = waitingStandingsLocked(now);
        }
        const LoginTurns::Choice choice = turns_.next(standings);
        auto next = queue_.begin() + static_cast<std::ptrdiff_t>(choice.index);
        // A check dropped here does not count as a turn taken; the loop then picks again from what
        // is left.
        if (next->abandoned && next->abandoned()) {
            dropLocked(next, PasswordCheck::Abandoned, now, dropped);
        } else if (now > next->deadline) {
            dropLocked(next, PasswordCheck::Busy, now, dropped);
        } else {
            // Only a check that will really run is recorded in the turns.
            turns_.taken(choice);
            job = std::move(*next);
            queue_.erase(next);
            return true;
        }
    }
    return false;
}

// Each worker loops until stopping_, taking one job at a time; running_ is raised even when every
// job met was dropped, so answerDropped finishes before waitIdle can return.
void PasswordVerifier::run() {
    // Linux gives each thread its own nice value; a failure only leaves the default.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kPoolNiceness);
    std::vector<Dropped> dropped;
    while (true) {
        Job job;
        bool taken = false;
        {
            std::unique_lock lock(mutex_);
            // Stopping wins over queued work: jobs left in the queue are never run.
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
            // The derivation runs without the lock, so verify() and the other workers go on
            // meanwhile.
            const bool accepted = hooks_.matchesHash(job.configured, job.given);
            OPENSSL_cleanse(job.given.data(), job.given.size());
            bool answer = false;
            {
                std::lock_guard lock(mutex_);
                const Clock::time_point now = hooks_.now();
                // The pending place is returned before the outcome is recorded, all under one
                // lock, with a fresh time because the derivation took a while.
                addresses_.release(job.address, now);
                if (accepted) {
                    rememberLocked(job.digest);
                    addresses_.recordSuccess(job.address);
                } else {
                    addresses_.recordFailure(job.address, FailureCost::Derivation, now);
                }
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
        // Wakes waitIdle, which checks running_ again.
        idle_.notify_all();
    }
}

// Empties the queue and returns each dropped job's pending place to the address table, then blocks
// until running_ is zero; the dropped callbacks are destroyed after the lock is released.
void PasswordVerifier::waitIdle() {
    std::deque<Job> dropped;
    {
        std::unique_lock lock(mutex_);
        dropped.swap(queue_);
        const Clock::time_point now = hooks_.now();
        for (const Job& job : dropped) {
            addresses_.release(job.address, now);
        }
        idle_.wait(lock, [this] { return running_ == 0; });
    }
}

// Running checks are left out: a job leaves queue_ as soon as a worker takes it.
std::size_t PasswordVerifier::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}
