// /status-json.xsl: the visible mounts as JSON, for anyone.
#include "admin/AdminHandlers.h"
#include "admin/StatusDocuments.h"
#include "admin/StatusReplies.h"
#include "frontend/HTTPResponder.h"

// Public access, so sendStatusDocument replies at once with statusJson of a fresh snapshot under
// the JSON content type line; the function returns true in every case.
bool handleStatusJSON(const std::shared_ptr<RequestContext>& request,
                      StreamingServices& streaming) {
    static constexpr StatusDocumentKind kind{StatusAccess::Public, statusJson,
                                             ContentTypeLine::JSON};
    sendStatusDocument(request, streaming, kind);
    return true;
}
