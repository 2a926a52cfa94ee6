#pragma once

#include <memory>

class RequestContext;
class RequestHandlerTable;
class StreamingServices;

// Registers the streaming core's request handlers (sources, manage actions, listeners of a
// mount, title events) and the stream information the playlists show.
void registerStreamingHandlers(RequestHandlerTable& table, StreamingServices& streaming);

// SOURCE / PUT: admits an encoder to a mount, taking a busy mount over on "ice-kick: 1".
bool handleSourceRequest(const std::shared_ptr<RequestContext>& request,
                         StreamingServices& streaming);
// POST .../<mount>/manage: kicks the source or moves its listeners.
bool handleManageRequest(const std::shared_ptr<RequestContext>& request,
                         StreamingServices& streaming);
// GET/HEAD of a mount: a listener, a refusal, or a fallback mount. False when the path is no
// configured mount (the request goes on to the HLS playlist or static file route).
bool handleListenerRequest(const std::shared_ptr<RequestContext>& request,
                           StreamingServices& streaming);
// GET /<mount>/metadata: the mount's title as events, or once as JSON.
bool handleMetadataEvents(const std::shared_ptr<RequestContext>& request,
                          StreamingServices& streaming);
