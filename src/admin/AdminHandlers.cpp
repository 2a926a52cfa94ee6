#include "admin/AdminHandlers.h"

#include "frontend/RequestContext.h"
#include "frontend/RequestHandlerTable.h"
#include "streaming/StreamingServices.h"

namespace {

using StreamingHandler = bool (*)(const std::shared_ptr<RequestContext>&, StreamingServices&);

RequestHandler withStreaming(StreamingHandler handler, StreamingServices& streaming) {
    return [handler, &streaming](const std::shared_ptr<RequestContext>& request) {
        return handler(request, streaming);
    };
}

}  // namespace

void registerAdminHandlers(RequestHandlerTable& table, StreamingServices& streaming) {
    table.add(HTTPRequestType::MetadataUpdate, withStreaming(handleMetadataUpdate, streaming));
    table.add(HTTPRequestType::AdminStats, withStreaming(handleAdminStats, streaming));
    table.add(HTTPRequestType::ListMounts, withStreaming(handleListMounts, streaming));
    table.add(HTTPRequestType::ListClients, withStreaming(handleListClients, streaming));
    table.add(HTTPRequestType::StatusJSON, withStreaming(handleStatusJSON, streaming));
    table.add(HTTPRequestType::StatusPage, statusPageHandler(streaming));
}
