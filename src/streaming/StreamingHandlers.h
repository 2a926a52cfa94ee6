#pragma once

#include <memory>

#include "frontend/RequestHandlerTable.h"

class RequestContext;
class StreamingServices;

// A request handler that needs the streaming core.
using StreamingHandler = bool (*)(const std::shared_ptr<RequestContext>& request,
                                  StreamingServices& streaming);
// The handler with the streaming core bound, as the handler table takes it.
RequestHandler bindStreaming(StreamingServices& streaming, StreamingHandler handler);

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
