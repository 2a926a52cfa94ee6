/*
 * Reads the keep-alive choice first, then builds a reply closure that snapshots the server, builds
 * the text with the kind's build function and sends 200. A public kind runs the closure at once;
 * an admin kind hands it to the administrator check along with a 401 reply.
 */
#include "admin/StatusReplies.h"

#include "admin/StatusCollector.h"
#include "frontend/Playlists.h"
#include "frontend/RequestContext.h"
#include "frontend/ServerContext.h"
#include "streaming/StreamingServices.h"

void sendStatusDocument(const std::shared_ptr<RequestContext>& request,
                        StreamingServices& streaming, const StatusDocumentKind& kind) {
    request->detectKeepAlive();
    // The closure holds the request by shared pointer and the kind by copy, so both outlive this
    // call while an admin check is pending.
    auto reply = [request, &streaming, kind] {
        const ServerStatus status =
            collectServerStatus(streaming, request->server().getStartTime(), linkHost(*request));
        request->sendReply({.status = 200, .reason = "OK", .contentTypeLine = kind.contentTypeLine},
                           kind.build(status));
    };
    if (kind.access != StatusAccess::Admin) {
        reply();
        return;
    }
    // A hashed administrator password is verified off the network threads: the document is
    // built when the answer comes.
    request->isAdmin({std::move(reply), [request] { request->sendUnauthorized(); }});
}
