/*
 * Builds the per-day Redis keys for listening time and drives one worker thread's Redis
 * connection: name resolution with retries, then connect, then an optional AUTH, then
 * INCRBY/EXPIRE writes and seven-key GET queries. Resolution and connection callbacks hold only a
 * weak reference to the collector, so a collector destroyed with its thread ends the chain. A
 * query's state lives in a shared RedisResult owned by both its reply handler and its deadline
 * timer. Whichever of the two ends the query first runs one of the caller's callbacks, and the
 * other finds it finished.
 */
#include "stats/RealtimeStatsCollector.h"

#include <unistd.h>

#include <charconv>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logger/Logger.h"
#include "stats/RedisConnection.h"

namespace asio = boost::asio;

namespace {

// The operating system's id of the calling thread, as the connection messages show it.
long threadId() {
    return static_cast<long>(gettid());
}

// Returns a view of at most kMaxKeyUserAgentBytes bytes. If the byte at the limit is a
// continuation byte, it steps back to that character's lead byte. For example, a two-byte
// character in bytes 255 and 256 makes the cut end at 255.
std::string_view cutUserAgent(std::string_view agent) {
    if (agent.size() <= kMaxKeyUserAgentBytes) {
        return agent;
    }
    size_t end = kMaxKeyUserAgentBytes;
    // Step back over UTF-8 continuation bytes so that no character is cut in half.
    while (end > 0 && (static_cast<unsigned char>(agent[end]) & 0xC0) == 0x80) {
        --end;
    }
    return agent.substr(0, end);
}

// Local day of the year, from 0 on 1 January; localtime_r keeps it per call rather than using
// shared static storage.
int localDayOfYear() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_yday;
}

// A GET reply's value in seconds: an integer, or text holding a decimal integer; anything
// else (a missing key, text that is not a number) counts nothing.
int64_t replySeconds(const RedisReply& reply) {
    if (reply.kind == RedisReplyKind::Integer) {
        return reply.integer;
    }
    if (reply.kind != RedisReplyKind::String && reply.kind != RedisReplyKind::Status) {
        return 0;
    }
    int64_t value = 0;
    const char* end = reply.text.data() + reply.text.size();
    // The whole text must be consumed: "12" gives 12, while "12x", an empty text or an
    // out-of-range number give 0.
    auto [ptr, ec] = std::from_chars(reply.text.data(), end, value);
    return ec == std::errc() && ptr == end ? value : 0;
}

// Adds without wrapping: on overflow the result sticks at the int64 limit in b's direction, so
// INT64_MAX plus 5 stays INT64_MAX.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

// Form fields set by a complete query and removed by an incomplete one.
constexpr const char* kOneDayField = "listener-duration-1day";
constexpr const char* kSevenDayField = "listener-duration-7day";

// One query in flight, shared by its reply handler and its deadline; whichever ends it
// first runs the caller's callback, the other finds it finished.
struct RedisResult {
    explicit RedisResult(const asio::any_io_executor& executor) : deadline(executor) {}

    int64_t total = 0;
    int64_t replies = 0;
    bool finished = false;
    std::shared_ptr<RealtimeStatsCollector::form_t> form;
    RealtimeStatsCollector::callback_t onDone;
    RealtimeStatsCollector::callback_t onUnavailable;
    asio::steady_timer deadline;

    // Runs at most once per query, because both callers check finished first. Cancelling the
    // deadline makes its pending wait complete with an error, so that callback does nothing. On an
    // incomplete result both fields are erased, including a 1day value already set after the first
    // reply.
    void finish(bool complete) {
        finished = true;
        deadline.cancel();
        if (!complete) {
            form->erase(kOneDayField);
            form->erase(kSevenDayField);
        }
        // Released before the call: they may hold the admission's connection.
        auto callback = std::move(complete ? onDone : onUnavailable);
        onDone = nullptr;
        onUnavailable = nullptr;
        if (callback) {
            callback();
        }
    }

    void onReply(const boost::system::error_code& ec, const RedisReply& reply) {
        if (finished) {
            return;
        }
        // A lost connection, or Redis refusing the command (not authenticated): the totals
        // are unknown, which is not the same as zero.
        if (ec || reply.kind == RedisReplyKind::Error) {
            finish(false);
            return;
        }
        total = saturatingAdd(total, replySeconds(reply));
        ++replies;
        // Replies come in key order, today first. For replies 30, nil (0), 45 and four nils, 1day
        // becomes "30" and 7day becomes "75".
        if (replies == 1) {
            (*form)[kOneDayField] = std::to_string(total);
        }
        if (replies == kListenDurationDays) {
            (*form)[kSevenDayField] = std::to_string(total);
            finish(true);
        }
    }
};

}  // namespace

// Wraps back across the year boundary: day 2, five days ago, gives (2 - 5 + 365) % 365 = 362.
int listenDurationDaySlot(int dayOfYear, int daysAgo) {
    return (dayOfYear - daysAgo + 365) % 365;
}

std::string listenDurationKey(const ListenerKey& listener, int dayOfYear, int daysAgo) {
    return fmt::format("{}^{}^{}^d{}", listener.mount, listener.clientAddress,
                       cutUserAgent(listener.userAgent), listenDurationDaySlot(dayOfYear, daysAgo));
}

std::string listenDurationKey(const ListenerKey& listener, int daysAgo) {
    return listenDurationKey(listener, localDayOfYear(), daysAgo);
}

// The thread_local strong reference keeps the collector until the thread ends. Connecting happens
// only after make_shared, so weak_from_this in the resolve callbacks already has an owner.
std::shared_ptr<RealtimeStatsCollector> RealtimeStatsCollector::threadInstance(
    const asio::any_io_executor& strand, const RedisSettings& settings) {
    thread_local std::shared_ptr<RealtimeStatsCollector> instance;
    if (!instance) {
        instance = std::make_shared<RealtimeStatsCollector>(strand);
        instance->connectIfConfigured(settings);
    }
    return instance;
}

RealtimeStatsCollector::RealtimeStatsCollector(asio::any_io_executor strand)
    : strand_(std::move(strand)), resolver_(strand_), resolveRetry_(strand_) {}

// Callbacks of the cancelled resolver and timer hold only weak references and find nothing to
// call. close() fails any owed replies later, through the executor.
RealtimeStatsCollector::~RealtimeStatsCollector() {
    resolver_.cancel();
    resolveRetry_.cancel();
    if (connection_) {
        connection_->close();
    }
}

void RealtimeStatsCollector::connectIfConfigured(const RedisSettings& settings) {
    // A second call, or one with an empty hostname, changes nothing; disabled_ then stays true.
    if (connection_ || settings.hostname.empty()) {
        return;
    }
    settings_ = settings;
    connect();
}

void RealtimeStatsCollector::connect() {
    disabled_.store(false, std::memory_order_relaxed);
    LOG(LogLevel::Info, "Thread {}: Connecting to Redis.", threadId());
    connection_ =
        std::make_shared<RedisConnection>(strand_, settings_.retryDelay, settings_.replyTimeout);
    resolve();
}

void RealtimeStatsCollector::resolve() {
    std::weak_ptr<RealtimeStatsCollector> weak = weak_from_this();
    resolver_.async_resolve(settings_.hostname, std::to_string(settings_.port),
                            [weak](const boost::system::error_code& ec,
                                   const asio::ip::tcp::resolver::results_type& results) {
                                if (auto self = weak.lock()) {
                                    self->onResolved(ec, results);
                                }
                            });
}

void RealtimeStatsCollector::onResolved(const boost::system::error_code& ec,
                                        const asio::ip::tcp::resolver::results_type& results) {
    // Aborted means the resolver was cancelled, as the destructor does, so no retry follows.
    if (ec == asio::error::operation_aborted) {
        return;
    }
    if (ec || results.empty()) {
        // A successful lookup with no addresses is treated as host not found.
        auto error = ec ? ec : make_error_code(asio::error::host_not_found);
        LOG(LogLevel::Error, "Thread {}: Redis failed: {} - {}", threadId(), "resolve",
            error.message());
        // Name service trouble passes like a refused connect does: try again later.
        std::weak_ptr<RealtimeStatsCollector> weak = weak_from_this();
        resolveRetry_.expires_after(settings_.retryDelay);
        resolveRetry_.async_wait([weak](const boost::system::error_code& waitError) {
            auto self = weak.lock();
            if (self && !waitError) {
                self->resolve();
            }
        });
        return;
    }
    std::weak_ptr<RealtimeStatsCollector> weak = weak_from_this();
    // Only the first resolved address is used; the connection keeps retrying that address itself,
    // without resolving again.
    connection_->connect(
        results.begin()->endpoint().address().to_string(), settings_.port,
        [weak](const boost::system::error_code& error) {
            if (auto self = weak.lock()) {
                self->onConnected(error);
            }
        },
        [weak](const boost::system::error_code& error) {
            if (auto self = weak.lock()) {
                self->onDisconnected(error);
            }
        });
}

void RealtimeStatsCollector::onConnected(const boost::system::error_code& ec) {
    if (ec) {
        // The connection schedules its own retry after reporting this failure, so this only logs.
        LOG(LogLevel::Error, "Thread {}: Redis connect failed. Retrying..", threadId());
        return;
    }
    LOG(LogLevel::Info, "Thread {}: Connected to Redis.", threadId());
    if (settings_.authPassword.empty()) {
        return;
    }
    // Sent from inside the connect callback, so AUTH is first in the connection's outgoing bytes
    // and is answered before any later command.
    connection_->send(RedisCommand{"AUTH", settings_.authPassword},
                      [](const boost::system::error_code& error, const RedisReply& reply) {
                          // No reply (the connection went again) is reported as a loss.
                          if (error || reply.kind == RedisReplyKind::Nil) {
                              return;
                          }
                          // Any reply other than the text OK, including an error reply, is logged
                          // with the text escaped.
                          if (reply.text != "OK") {
                              LOG(LogLevel::Error, "Unable to authenticate with Redis: {}",
                                  escapeLogValue(reply.text));
                          }
                      });
}

void RealtimeStatsCollector::onDisconnected(const boost::system::error_code& ec) {
    // Only logs; the connection fails its owed replies and reconnects by itself.
    LOG(LogLevel::Error, "Thread {}: Redis connection lost. Error code: {}. Reconnecting...",
        threadId(), ec.message());
}

bool RealtimeStatsCollector::isConnected() const {
    return connection_ && connection_->isConnected();
}

void RealtimeStatsCollector::recordListenDuration(const ListenerKey& listener, float seconds) {
    // The upper bound only keeps the conversion defined; no visit lasts that long.
    if (!(seconds > 1.0f && seconds < 1e15f) || !isConnected()) {
        return;
    }
    std::string key = listenDurationKey(listener, 0);
    std::string value = std::to_string(static_cast<int64_t>(seconds));
    // Both commands are queued back to back. With the null handler their replies are consumed
    // without a call.
    connection_->send({RedisCommand{"INCRBY", key, value},
                       RedisCommand{"EXPIRE", key, kListenDurationExpirySeconds}},
                      nullptr);
}

void RealtimeStatsCollector::queryListenDurations(const ListenerKey& listener,
                                                  std::shared_ptr<form_t> form, callback_t onDone,
                                                  callback_t onUnavailable) {
    // Not connected: onUnavailable runs synchronously, before any query state exists.
    if (!isConnected()) {
        if (onUnavailable) {
            onUnavailable();
        }
        return;
    }
    auto result = std::make_shared<RedisResult>(strand_);
    result->form = std::move(form);
    result->onDone = std::move(onDone);
    result->onUnavailable = std::move(onUnavailable);

    // The day is read once, so all seven keys use the same day even when the query spans midnight.
    int today = localDayOfYear();
    std::vector<std::string> keys;
    for (int daysAgo = 0; daysAgo < kListenDurationDays; ++daysAgo) {
        keys.push_back(listenDurationKey(listener, today, daysAgo));
    }
    std::vector<RedisCommand> commands;
    for (const auto& key : keys) {
        commands.push_back(RedisCommand{"GET", key});
    }

    // The timer's lambda and the reply handler each own result, which keeps it alive until both
    // have run.
    result->deadline.expires_after(settings_.queryTimeout);
    result->deadline.async_wait([result](const boost::system::error_code& ec) {
        if (!ec && !result->finished) {
            result->finish(false);
        }
    });
    // All seven GETs go in one batch sharing this handler. It runs once per reply in order; on a
    // lost connection it runs once per unanswered GET, and the first of those calls ends the
    // query.
    connection_->send(commands, [result](const boost::system::error_code& ec,
                                         const RedisReply& reply) { result->onReply(ec, reply); });
}
