#include "admin/StatusReplies.h"

#include "admin/StatusCollector.h"
#include "frontend/RequestContext.h"
#include "streaming/StreamingServices.h"

void sendStatusDocument(const std::shared_ptr<RequestContext>& request,
                        StreamingServices& streaming, const StatusDocumentKind& kind) {
    request->detectKeepAlive();
    if (kind.access == StatusAccess::Admin && !request->isAdmin()) {
        request->sendUnauthorized();
        return;
    }
    const ServerStatus status = collectServerStatus(streaming, request->server().getStartTime());
    request->sendReply({.status = 200, .reason = "OK", .contentTypeLine = kind.contentTypeLine},
                       kind.build(status));
}
