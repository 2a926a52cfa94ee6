// /admin/listclients?mount=...: the listeners of one mount, for the administrator or the
// mount's own source credentials.
#include "admin/AdminHandlers.h"
#include "admin/StatusCollector.h"
#include "admin/StatusDocuments.h"
#include "frontend/HTTPResponder.h"
#include "frontend/RequestContext.h"
#include "streaming/StreamingServices.h"

bool handleListClients(const std::shared_ptr<RequestContext>& request,
                       StreamingServices& streaming) {
    request->detectKeepAlive();
    request->parseQueryString();
    auto mount = request->query().find("mount");
    if (mount == request->query().end()) {
        request->sendNotFound();
        return true;
    }
    // The continuations may run after a webhook answers: they keep the request, not the
    // query entry, and look the mount up again.
    request->authenticateSource(
        mount->second,
        [request, &streaming] {
            const std::string& name = request->query().at("mount");
            request->sendReply(
                {.status = 200, .reason = "OK", .contentTypeLine = ContentTypeLine::XML},
                listClientsXml(collectMountListeners(streaming.listeners(), name)));
        },
        [request] { request->sendUnauthorized(); });
    return true;
}
