/*
 * Keeps the state of one cached object and works out how long an upstream response stays fresh.
 * beginFetch decides under the record's mutex whether a request is served, queued, sent to
 * download or sent to look the key up again. markReady and retire change the state and take the
 * queued waiters in one locked step, then hand them to answer, which posts each callback to its
 * waiter's executor. Queued waiters are answered only by markReady or retire, so a caller given
 * Download must end with one of them.
 */
#include "hls/CacheRecord.h"

#include <charconv>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/post.hpp>

#include "logger/Logger.h"

CacheRecord::CacheRecord(CachedObject object, CacheRecordState state)
    : state_(state), object_(std::move(object)) {}

// The waiter is stored only with Queued; with any other claim it is dropped without being called,
// and path is written only with Hit.
CacheRecord::Claim CacheRecord::beginFetch(int64_t now, CacheWaiter waiter, std::string& path) {
    std::lock_guard lock(mutex_);
    switch (state_) {
        case CacheRecordState::Downloading:
            waiters_.push_back(std::move(waiter));
            return Claim::Queued;
        case CacheRecordState::Ready:
            // Fresh only strictly before expiry: with expiry 100 and now 100 the record is stale
            // and this request downloads.
            if (now < object_.expiry) {
                path = object_.path;
                return Claim::Hit;
            }
            // The old file stays in place until the new one replaces it.
            state_ = CacheRecordState::Downloading;
            return Claim::Download;
        case CacheRecordState::Retired:
            break;
    }
    return Claim::Retired;
}

void CacheRecord::markReady(CachedObject object, const std::string& relativePath) {
    std::deque<CacheWaiter> waiters;
    {
        std::lock_guard lock(mutex_);
        object_ = std::move(object);
        state_ = CacheRecordState::Ready;
        // Taking the queue in the same locked step as the state change means a request arriving
        // after the unlock sees Ready and hits rather than queueing.
        waiters.swap(waiters_);
    }
    answer(std::move(waiters), &relativePath);
}

void CacheRecord::retire() {
    std::deque<CacheWaiter> waiters;
    {
        std::lock_guard lock(mutex_);
        state_ = CacheRecordState::Retired;
        waiters.swap(waiters_);
    }
    answer(std::move(waiters), nullptr);
}

bool CacheRecord::retireIfExpired(int64_t now) {
    std::lock_guard lock(mutex_);
    // A ready record has no waiters.
    if (state_ != CacheRecordState::Ready || object_.expiry >= now) {
        return false;
    }
    state_ = CacheRecordState::Retired;
    return true;
}

CacheRecordState CacheRecord::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

CachedObject CacheRecord::object() const {
    std::lock_guard lock(mutex_);
    return object_;
}

void CacheRecord::answer(std::deque<CacheWaiter> waiters, const std::string* relativePath) {
    for (auto& waiter : waiters) {
        if (relativePath != nullptr) {
            if (waiter.serve) {
                // The path is copied into the posted handler because relativePath is the caller's
                // string and the handler runs later.
                boost::asio::post(waiter.executor, [serve = std::move(waiter.serve),
                                                    path = *relativePath] { serve(path); });
            }
        } else if (waiter.fail) {
            boost::asio::post(waiter.executor, std::move(waiter.fail));
        }
    }
}

std::chrono::seconds cacheLifetime(const HeaderMap& upstreamHeaders) {
    auto field = upstreamHeaders.find("cache-control");
    if (field == upstreamHeaders.end()) {
        return kDefaultCacheLifetime;
    }
    const std::string& value = field->second;
    std::optional<std::chrono::seconds> lifetime;
    std::vector<std::string> parts;
    // Example: "max-age=10,max-age=20" yields 20 s because the last valid part wins, while
    // "public, max-age=30" leaves " max-age" with its space and falls back to the default.
    boost::split(parts, value, boost::is_any_of(","), boost::token_compress_on);
    for (const auto& part : parts) {
        std::vector<std::string> pieces;
        boost::split(pieces, part, boost::is_any_of("="), boost::token_compress_on);
        if (pieces.size() != 2 || pieces[0] != "max-age") {
            continue;
        }
        const std::string& number = pieces[1];
        int seconds = 0;
        const auto [end, ec] =
            std::from_chars(number.data(), number.data() + number.size(), seconds);
        // The whole text must parse as an int: "30s" leaves end short and an overflowing number
        // sets ec; both are logged and skipped, keeping any earlier valid max-age.
        if (ec != std::errc() || end != number.data() + number.size() || number.empty()) {
            LOG(LogLevel::Error, "Upstream response had invalid Cache-Control header: {}", value);
            continue;
        }
        lifetime = std::chrono::seconds(seconds);
    }
    return lifetime.value_or(kDefaultCacheLifetime);
}

int64_t cacheExpiry(const HeaderMap& upstreamHeaders, int64_t now) {
    const int64_t lifetime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(cacheLifetime(upstreamHeaders))
            .count();
    // Saturating: a lifetime of years must not wrap into the past.
    if (lifetime > 0 && now > std::numeric_limits<int64_t>::max() - lifetime) {
        return std::numeric_limits<int64_t>::max();
    }
    return now + lifetime;
}
