// /health: whether a load balancer may send listeners here (200, or 403 over capacity or with
// a failed relay probe), with every mount's health as JSON.
#include "admin/AdminHandlers.h"
#include "admin/BandwidthMeter.h"
#include "admin/HealthChecker.h"
#include "admin/HealthDocuments.h"
#include "foundation/PasswordHash.h"
#include "foundation/ServerConfig.h"
#include "frontend/HTTPResponder.h"
#include "frontend/RequestContext.h"
#include "streaming/StreamingServices.h"

void checkHealthPassword(const std::shared_ptr<RequestContext>& request,
                         const std::string& configured, std::function<void()> onAccepted,
                         std::function<void()> onRefused) {
    if (configured.empty()) {
        onAccepted();
        return;
    }
    std::string user;
    std::string password;
    if (!request->getBasicCredentials(user, password, false)) {
        onRefused();
        return;
    }
    // Any user name; the password compared in constant time (or verified as a hash).
    request->checkPassword(configured, password, {std::move(onAccepted), std::move(onRefused)});
}

bool handleHealth(const std::shared_ptr<RequestContext>& request, StreamingServices& streaming) {
    const ServerConfig& config = streaming.config();
    HealthChecker& checker = HealthChecker::instance();
    const float measuredMbps = checker.bandwidthMbps();
    const bool relayHealthy = checker.isHealthy();
    const HealthVerdict verdict =
        healthVerdict(exceedsBandwidthLimit(measuredMbps, config.bandwidthLimitMbps), relayHealthy);
    request->detectKeepAlive();
    auto reply = [request, verdict](const std::string& body) {
        request->sendReply({.status = verdict.status,
                            .reason = verdict.reason,
                            .contentTypeLine = ContentTypeLine::JSON},
                           body);
    };
    // A HEAD asks for the status alone: no credentials, no document.
    if (request->isHeadRequest()) {
        reply({});
        return true;
    }
    checkHealthPassword(
        request, config.healthPassword,
        [&streaming, measuredMbps, relayHealthy, reply] {
            reply(buildHealthJSON(collectHealthStatus(streaming, measuredMbps, relayHealthy)));
        },
        [request] { request->sendHealthUnauthorized(); });
    return true;
}
