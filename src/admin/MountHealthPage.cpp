// /<mount>/health: the health object of one connected mount.
#include "admin/AdminHandlers.h"
#include "admin/HealthDocuments.h"
#include "foundation/MountConfig.h"
#include "foundation/ServerConfig.h"
#include "frontend/HTTPResponder.h"
#include "frontend/RequestContext.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingServices.h"

bool handleMountHealth(const std::shared_ptr<RequestContext>& request,
                       StreamingServices& streaming) {
    request->detectKeepAlive();
    // The mount configuration is looked up only when a source is connected, so a 404 comes from
    // either a missing source or a source with no configuration.
    std::shared_ptr<HTTPSourceSession> source = streaming.sources().find(request->path());
    std::shared_ptr<const MountConfig> mountConfig =
        source ? streaming.config().getMountConfig(request->path()) : nullptr;
    if (!mountConfig) {
        request->sendNotFound();
        return true;
    }
    // HEAD is asked for credentials like GET: its head tells whether the mount is up.
    checkHealthPassword(
        request, mountConfig->healthPassword,
        [request, source, &streaming] {
            // The captured shared_ptr keeps the session alive until the password check calls back,
            // and the source's own mount name is used rather than the request path.
            const std::string body =
                buildMountHealthDocument(collectMountHealth(source->mount(), *source, streaming));
            request->sendReply(
                {.status = 200, .reason = "OK", .contentTypeLine = ContentTypeLine::JSON}, body);
        },
        [request] { request->sendHealthUnauthorized(); });
    // True is returned on every path, including the 404 and a refusal that arrives later.
    return true;
}
