// /<mount>/metadata-history: the last titles of a connected mount, newest first.
#include "admin/AdminHandlers.h"
#include "admin/HealthDocuments.h"
#include "frontend/HTTPResponder.h"
#include "frontend/RequestContext.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingServices.h"

bool handleMetadataHistory(const std::shared_ptr<RequestContext>& request,
                           StreamingServices& streaming) {
    request->detectKeepAlive();
    // The request path serves as the key in the source map; a path with no connected source gets a
    // 404.
    std::shared_ptr<HTTPSourceSession> source = streaming.sources().find(request->path());
    if (!source) {
        request->sendNotFound();
        return true;
    }
    // The entries go out in the order titleHistory returns them, and an empty history produces the
    // text "null".
    const std::string body = buildMetadataHistoryJSON(source->titleHistory().entries());
    request->sendReply({.status = 200, .reason = "OK", .contentTypeLine = ContentTypeLine::JSON},
                       body);
    return true;
}
