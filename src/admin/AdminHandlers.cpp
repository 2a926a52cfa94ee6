#include "admin/AdminHandlers.h"

#include "frontend/RequestContext.h"
#include "frontend/RequestHandlerTable.h"
#include "streaming/StreamingServices.h"

void registerAdminHandlers(RequestHandlerTable& table, StreamingServices& streaming) {
    table.add(HTTPRequestType::MetadataUpdate,
              [&streaming](const std::shared_ptr<RequestContext>& request) {
                  return handleMetadataUpdate(request, streaming);
              });
}
