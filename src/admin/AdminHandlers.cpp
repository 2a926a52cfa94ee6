/*
 * Fills the request handler table with the administration's routes: each entry but the status page
 * pairs a route with a free handler bound by bindStreaming to the shared streaming services.
 */
#include "admin/AdminHandlers.h"

#include "frontend/RequestContext.h"
#include "frontend/RequestHandlerTable.h"
#include "streaming/StreamingHandlers.h"
#include "streaming/StreamingServices.h"

void registerAdminHandlers(RequestHandlerTable& table, StreamingServices& streaming) {
    table.add(HTTPRequestType::MetadataUpdate, bindStreaming(streaming, handleMetadataUpdate));
    table.add(PlainRoute::Health, bindStreaming(streaming, handleHealth));
    table.add(HTTPRequestType::MountHealth, bindStreaming(streaming, handleMountHealth));
    table.add(HTTPRequestType::MetadataHistory, bindStreaming(streaming, handleMetadataHistory));
    table.add(HTTPRequestType::AdminStats, bindStreaming(streaming, handleAdminStats));
    table.add(HTTPRequestType::ListMounts, bindStreaming(streaming, handleListMounts));
    table.add(HTTPRequestType::ListClients, bindStreaming(streaming, handleListClients));
    table.add(HTTPRequestType::StatusJSON, bindStreaming(streaming, handleStatusJSON));
    // The status page instead gets a handler built by statusPageHandler, which holds its parsed
    // template.
    table.add(HTTPRequestType::StatusPage, statusPageHandler(streaming));
}
