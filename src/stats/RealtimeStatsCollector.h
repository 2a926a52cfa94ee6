#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "stats/RedisSettings.h"

class RedisConnection;

// Who listened: the parts of a listening-time key. The views need to stay valid only
// during the call.
struct ListenerKey {
    std::string_view mount;
    std::string_view clientAddress;
    std::string_view userAgent;
};

// Listening time is kept per day for a week; a query sums this many daily keys.
inline constexpr int kListenDurationDays = 7;
inline constexpr std::string_view kListenDurationExpirySeconds = "604800";
// The user agent is the one part of a key a client picks freely (up to the request header
// limit); longer ones are cut here, on a UTF-8 character boundary.
inline constexpr size_t kMaxKeyUserAgentBytes = 256;

// Day slot of a key: (day of the year, 0..365, minus daysAgo, plus 365) modulo 365.
int listenDurationDaySlot(int dayOfYear, int daysAgo);
// "mount^address^agent^dSLOT" for the given local day of the year.
std::string listenDurationKey(const ListenerKey& listener, int dayOfYear, int daysAgo);
// The same for today (local time).
std::string listenDurationKey(const ListenerKey& listener, int daysAgo);

// Listening-time statistics in Redis for one worker thread: adds each listener's time to a
// daily key when it leaves, and reads back the last day's and last week's totals for the
// listener admission webhook.
//
// One collector per worker thread (threadInstance), with its own Redis connection on that
// thread's executor, so recording and querying never cross threads and take no lock. Every
// call comes from that thread; `disabled` is atomic only so that it may be read anywhere.
class RealtimeStatsCollector : public std::enable_shared_from_this<RealtimeStatsCollector> {
  public:
    using form_t = std::map<std::string, std::string>;
    using callback_t = std::function<void()>;

    // This thread's collector. The first call on a thread makes it on `strand` (an executor
    // that runs on this thread) and starts connecting when settings name a host; later calls
    // return the same one and ignore their arguments. Destroyed when the thread ends.
    static std::shared_ptr<RealtimeStatsCollector> threadInstance(
        const boost::asio::any_io_executor& strand, const RedisSettings& settings);

    explicit RealtimeStatsCollector(boost::asio::any_io_executor strand);
    ~RealtimeStatsCollector();
    RealtimeStatsCollector(const RealtimeStatsCollector&) = delete;
    RealtimeStatsCollector& operator=(const RealtimeStatsCollector&) = delete;

    // Connects when settings name a host, else stays disabled. Only the first call counts.
    void connectIfConfigured(const RedisSettings& settings);

    // True until a connection is first attempted: no Redis configured on this thread.
    bool isDisabled() const { return disabled_.load(std::memory_order_relaxed); }
    // True while the TCP connection to Redis is established.
    bool isConnected() const;

    // Adds the whole seconds of a listener's visit to today's key and renews its expiry;
    // nothing for a second or less, or while not connected. Fire and forget.
    void recordListenDuration(const ListenerKey& listener, float seconds);

    // Sets form "listener-duration-1day" (today's key) and "listener-duration-7day" (the
    // last seven daily keys) and calls onDone. Calls onUnavailable instead, with the form
    // unchanged: at once (from inside this call) when not connected; when the connection is
    // lost or Redis answers with an error before all replies came; or when the replies take
    // longer than the query timeout. Exactly one of the two runs, once.
    void queryListenDurations(const ListenerKey& listener, std::shared_ptr<form_t> form,
                              callback_t onDone, callback_t onUnavailable);

  private:
    void connect();
    void resolve();
    void onResolved(const boost::system::error_code& ec,
                    const boost::asio::ip::tcp::resolver::results_type& results);
    void onConnected(const boost::system::error_code& ec);
    void onDisconnected(const boost::system::error_code& ec);

    boost::asio::any_io_executor strand_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::steady_timer resolveRetry_;
    std::shared_ptr<RedisConnection> connection_;
    std::atomic<bool> disabled_{true};
    RedisSettings settings_;
};
