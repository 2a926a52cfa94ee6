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

bool healthPasswordAccepted(const std::shared_ptr<RequestContext>& request,
                            const std::string& configured) {
    if (configured.empty()) {
        return true;
    }
    std::string user;
    std::string password;
    // Any user name; the password compared in constant time (or verified as a hash).
    return request->getBasicCredentials(user, password, false) &&
           verifyPassword(configured, password);
}

bool handleHealth(const std::shared_ptr<RequestContext>& request, StreamingServices& streaming) {
    const ServerConfig& config = streaming.config();
    HealthChecker& checker = HealthChecker::instance();
    const float measuredMbps = checker.bandwidthMbps();
    const bool relayHealthy = checker.isHealthy();
    const HealthVerdict verdict =
        healthVerdict(exceedsBandwidthLimit(measuredMbps, config.bandwidthLimitMbps), relayHealthy);
    request->detectKeepAlive();
    // A HEAD asks for the status alone: no credentials, no document.
    std::string body;
    if (!request->isHeadRequest()) {
        if (!healthPasswordAccepted(request, config.healthPassword)) {
            request->sendHealthUnauthorized();
            return true;
        }
        body = buildHealthJSON(collectHealthStatus(streaming, measuredMbps, relayHealthy));
    }
    request->sendReply({.status = verdict.status,
                        .reason = verdict.reason,
                        .contentTypeLine = ContentTypeLine::JSON},
                       body);
    return true;
}
