/*
 * Implements the listener entry an admitted HLS player holds in place of a connection. The
 * constructor builds the base session without a socket from the admitting request, and start arms
 * the first deadline. Each later playlist request calls keepAlive, which checks the time limit on
 * the session's strand and pushes the deadline out. moveToSource ends the player when its source
 * moves to another mount.
 */
#include "hls/HLSListenerSession.h"

#include <algorithm>

#include "audio/ReaderStartMode.h"
#include "foundation/Clock.h"
#include "foundation/ServerConfig.h"
#include "frontend/FrontendTimeouts.h"
#include "frontend/ServerContext.h"
#include "streaming/HTTPSourceSession.h"

namespace asio = boost::asio;

// Examples: a later request with target duration 10 gives max(20, 30) = 30 s, and a first one
// gives 45 s; a negative target duration counts as 0. The variable is read once and rounded up, so
// 1500 ms gives 2 s.
std::chrono::seconds hlsKeepAlive(bool firstRequest, int targetDuration) {
    static const std::chrono::nanoseconds injected =
        timeoutFromEnv("ZORVIK_HLS_SESSION_TIMEOUT_MS", std::chrono::nanoseconds::zero());
    std::chrono::seconds floor(firstRequest ? 45 : 20);
    if (injected > std::chrono::nanoseconds::zero()) {
        floor = std::chrono::ceil<std::chrono::seconds>(injected);
    }
    return std::max(floor, std::chrono::seconds(3 * std::max(targetDuration, 0)));
}

HLSListenerSession::HLSListenerSession(HLSListenerSetup setup)
    : HTTPListenerSession(tls_socket_t(), {.request = std::move(setup.request),
                                           .source = std::move(setup.source),
                                           .queryString = std::move(setup.queryString),
                                           .listenerId = setup.lsid}),
      firstKeepAlive_(setup.keepAlive),
      local_(setup.local) {
    // The player's address, settled before the session can be registered (other threads
    // read it from then on).
    remoteEndpoint_ = setup.remote;
    resolveClientAddress(requestHeaders(), remoteEndpoint_, server_->config(), clientAddress_);
}

boost::asio::ip::tcp::endpoint HLSListenerSession::localEndpoint(
    boost::system::error_code& ec) const {
    ec.clear();
    return local_;
}

std::shared_ptr<HLSListenerSession> HLSListenerSession::sharedFromThis() {
    return std::static_pointer_cast<HLSListenerSession>(shared_from_this());
}

void HLSListenerSession::start() {
    setStatus(200);
    // The access-log line names the mount with the query: GET /live?lsid=42 HTTP/1.1.
    for (size_t at = requestLine_.find("/hls.m3u8"); at != std::string::npos;
         at = requestLine_.find("/hls.m3u8", at)) {
        // Nine is the length of "/hls.m3u8"; the search resumes at the same index because erasing
        // shifts the following text there.
        requestLine_.erase(at, 9);
    }
    startDeadline(firstKeepAlive_);
}

void HLSListenerSession::keepAlive(std::chrono::seconds keepAlive) {
    // The check and the timeout change run on the session's strand; the captured pointer keeps the
    // session alive until then.
    asio::post(*strand_, [self = sharedFromThis(), keepAlive]() {
        self->checkTimeLimit();
        if (!self->isClosed()) {
            self->setTimeout(keepAlive);
        }
    });
}

void HLSListenerSession::checkTimeLimit() {
    const uint32_t limit = maxDurationSeconds();
    // Elapsed time is truncated to whole seconds: with limit 60, 59.9 s keeps the session and 60.0
    // s closes it; a limit of 0 means none.
    if (limit != 0 && (steadyNowNanos() - startTime_) / 1000000000 >= int64_t(limit)) {
        close();
    }
}

void HLSListenerSession::finishCurrentFrame() {}

void HLSListenerSession::moveToSource(std::shared_ptr<HTTPSourceSession> target) {
    auto current = source();
    if (target && current && target->mount() != current->mount()) {
        stop();
        return;
    }
    HTTPListenerSession::moveToSource(std::move(target));
}
