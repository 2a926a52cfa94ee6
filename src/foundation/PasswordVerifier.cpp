#include "foundation/PasswordVerifier.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <boost/asio/post.hpp>

#include "foundation/PasswordHash.h"

namespace {

// Key derivations are background work: the network threads come first on a busy machine.
constexpr int kPoolNiceness = 10;

}  // namespace

PasswordVerifier& PasswordVerifier::instance() {
    static PasswordVerifier verifier;
    return verifier;
}

PasswordVerifier::PasswordVerifier() : PasswordVerifier(Limits{}) {}

PasswordVerifier::PasswordVerifier(const Limits& limits) : limits_(limits) {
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

PasswordVerifier::AddressState& PasswordVerifier::addressLocked(const std::string& address,
                                                                Clock::time_point now) {
    auto it = addresses_.find(address);
    if (it == addresses_.end()) {
        trimAddressesLocked(now);
        it = addresses_.emplace(address, AddressState{}).first;
    }
    AddressState& state = it->second;
    if (state.failures > 0 && now - state.lastFailure >= limits_.forgetAfter &&
        now >= state.notBefore) {
        state.failures = 0;
    }
    return state;
}

void PasswordVerifier::trimAddressesLocked(Clock::time_point now) {
    if (addresses_.size() < limits_.maxAddresses) {
        return;
    }
    // First the addresses that are not held back and have nothing running, then any without
    // a running check: the table stays bounded whoever fills it.
    std::erase_if(addresses_, [now](const auto& entry) {
        return entry.second.pending == 0 && now >= entry.second.notBefore;
    });
    for (auto it = addresses_.begin();
         addresses_.size() >= limits_.maxAddresses && it != addresses_.end();) {
        it = it->second.pending == 0 ? addresses_.erase(it) : std::next(it);
    }
}

void PasswordVerifier::recordLocked(const std::string& address, bool accepted,
                                    Clock::time_point now) {
    AddressState& state = addressLocked(address, now);
    if (accepted) {
        state.failures = 0;
        state.notBefore = {};
        return;
    }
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

void PasswordVerifier::releaseLocked(const std::string& address) {
    auto it = addresses_.find(address);
    if (it != addresses_.end() && it->second.pending > 0) {
        --it->second.pending;
    }
}

void PasswordVerifier::verify(PasswordCheckRequest request,
                              const boost::asio::any_io_executor& executor, Done done) {
    if (!isPasswordHash(request.configured)) {
        // Plain text (or nothing configured): a constant-time comparison, answered at once.
        done(verifyPassword(request.configured, request.given) ? PasswordCheck::Accepted
                                                               : PasswordCheck::Rejected);
        return;
    }
    std::string digest = pairDigest(request.configured, request.given);
    const Clock::time_point now = Clock::now();
    PasswordCheck answer = PasswordCheck::Busy;
    {
        std::lock_guard lock(mutex_);
        AddressState& state = addressLocked(request.clientAddress, now);
        // Held back before anything else: a remembered pair answered during the hold-back
        // would let the address try passwords at no cost.
        if (now < state.notBefore) {
            answer = PasswordCheck::Throttled;
        } else if (rememberedLocked(digest)) {
            state.failures = 0;
            answer = PasswordCheck::Accepted;
        } else if (!stopping_ && state.pending < limits_.maxPerAddress &&
                   queue_.size() + running_ < limits_.maxWaiting) {
            ++state.pending;
            queue_.push_back(Job{std::move(request.configured), std::move(request.given),
                                 std::move(request.clientAddress), std::move(digest), executor,
                                 std::move(done)});
            while (threads_.size() < std::max(1u, limits_.threads)) {
                threads_.emplace_back([this] { run(); });
            }
            wake_.notify_one();
            return;
        }
    }
    done(answer);
}

void PasswordVerifier::run() {
    // Linux gives each thread its own nice value; a failure only leaves the default.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kPoolNiceness);
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        const bool accepted = verifyPassword(job.configured, job.given);
        OPENSSL_cleanse(job.given.data(), job.given.size());
        bool answer = false;
        {
            std::lock_guard lock(mutex_);
            releaseLocked(job.address);
            if (accepted) {
                rememberLocked(job.digest);
            }
            recordLocked(job.address, accepted, Clock::now());
            answer = !stopping_;
        }
        if (answer) {
            boost::asio::post(job.executor, [done = std::move(job.done), accepted] {
                done(accepted ? PasswordCheck::Accepted : PasswordCheck::Rejected);
            });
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
        for (const Job& job : dropped) {
            releaseLocked(job.address);
        }
        idle_.wait(lock, [this] { return running_ == 0; });
    }
}
