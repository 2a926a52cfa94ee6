// /admin/listmounts: one short entry per connected source, for the administrator.
#include "admin/AdminHandlers.h"
#include "admin/StatusDocuments.h"
#include "admin/StatusReplies.h"
#include "frontend/HTTPResponder.h"

bool handleListMounts(const std::shared_ptr<RequestContext>& request,
                      StreamingServices& streaming) {
    static constexpr StatusDocumentKind kind{StatusAccess::Admin, listMountsXml,
                                             ContentTypeLine::XML};
    sendStatusDocument(request, streaming, kind);
    return true;
}
