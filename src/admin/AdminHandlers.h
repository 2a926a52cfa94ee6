#pragma once

#include <functional>
#include <memory>
#include <string>

#include "frontend/RequestHandlerTable.h"

class RequestContext;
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
// credentials (any user name) whose password matches it. A hashed password is verified off
// the network threads, so the answer may come later, on the request's strand.
void checkHealthPassword(const std::shared_ptr<RequestContext>& request,
                         const std::string& configured, std::function<void()> onAccepted,
                         std::function<void()> onRefused);

// The status documents. The request reader routes them here only while the status page is
// switched on (icecast.emulation.icecast-status-page). Each copies what it shows from the
// live server and builds its text after every lock is released.

// /admin/stats: the administrator only (401 otherwise).
bool handleAdminStats(const std::shared_ptr<RequestContext>& request, StreamingServices& streaming);
// /admin/listmounts: the administrator only (401 otherwise).
bool handleListMounts(const std::shared_ptr<RequestContext>& request, StreamingServices& streaming);
// /admin/listclients?mount=M: the administrator or M's source credentials (401 otherwise);
// 404 without a mount parameter.
bool handleListClients(const std::shared_ptr<RequestContext>& request,
                       StreamingServices& streaming);
// /status-json.xsl: public; hidden mounts are left out.
bool handleStatusJSON(const std::shared_ptr<RequestContext>& request, StreamingServices& streaming);
// /status.xsl: public; the handler owns the parsed template of the page.
RequestHandler statusPageHandler(StreamingServices& streaming);
