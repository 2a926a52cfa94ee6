// /admin/stats: the server totals and every connected source, for the administrator.
#include "admin/AdminHandlers.h"
#include "admin/StatusDocuments.h"
#include "admin/StatusReplies.h"
#include "frontend/HTTPResponder.h"

bool handleAdminStats(const std::shared_ptr<RequestContext>& request,
                      StreamingServices& streaming) {
    static constexpr StatusDocumentKind kind{StatusAccess::Admin, adminStatsXml,
                                             ContentTypeLine::XML};
    sendStatusDocument(request, streaming, kind);
    return true;
}
