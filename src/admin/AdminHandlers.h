#pragma once

#include <memory>
#include <string>

class RequestContext;
class RequestHandlerTable;
class StreamingServices;

// Registers the administration's request handlers.
void registerAdminHandlers(RequestHandlerTable& table, StreamingServices& streaming);

// /admin/metadata: sets a connected source's title, or forwards the update to the mount's
// origin server when the mount has no source here.
bool handleMetadataUpdate(const std::shared_ptr<RequestContext>& request,
                          StreamingServices& streaming);

// /health: 200, or 403 "Over Capacity" / "Replication Failure", with the health document
// (GET, behind the health password when one is set) or without a body (HEAD).
bool handleHealth(const std::shared_ptr<RequestContext>& request, StreamingServices& streaming);
// /<mount>/health: the mount's health object, behind the mount's health password.
bool handleMountHealth(const std::shared_ptr<RequestContext>& request,
                       StreamingServices& streaming);
// /<mount>/metadata-history: the mount's last titles as JSON.
bool handleMetadataHistory(const std::shared_ptr<RequestContext>& request,
                           StreamingServices& streaming);

// Whether the request may read a health document: no password configured, or Basic
// credentials (any user name) whose password matches it.
bool healthPasswordAccepted(const std::shared_ptr<RequestContext>& request,
                            const std::string& configured);
