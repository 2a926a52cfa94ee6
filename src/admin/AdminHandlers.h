#pragma once

#include <memory>

class RequestContext;
class RequestHandlerTable;
class StreamingServices;

// Registers the administration's request handlers.
void registerAdminHandlers(RequestHandlerTable& table, StreamingServices& streaming);

// /admin/metadata: sets a connected source's title, or forwards the update to the mount's
// origin server when the mount has no source here.
bool handleMetadataUpdate(const std::shared_ptr<RequestContext>& request,
                          StreamingServices& streaming);
