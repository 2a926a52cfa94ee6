// GET /<mount>/metadata: the connection becomes a server-sent-event metadata
// session.
#include "frontend/RequestContext.h"
#include "streaming/HTTPSSEMetadataSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingHandlers.h"
#include "streaming/StreamingServices.h"

// Answers 404 when no source streams at the request path; otherwise the socket leaves the request
// for a new SSE session that carries the request line, path and headers. It returns true either
// way, because the request has been handled.
bool handleMetadataEvents(const std::shared_ptr<RequestContext>& request,
                          StreamingServices& streaming) {
    std::shared_ptr<HTTPSourceSession> source = streaming.sources().find(request->path());
    if (!source) {
        request->sendNotFound();
        return true;
    }
    auto session = std::make_shared<HTTPSSEMetadataSession>(
        request->releaseSocket(),
        HTTPSSEMetadataSession::Setup{.request = {.server = &request->server(),
                                                  .requestLine = request->requestLine(),
                                                  .path = request->path(),
                                                  .headers = std::move(request->headers())},
                                      .source = source});
    // The session is subscribed to the source before it starts, so it is already registered when
    // it begins running.
    source->addMetadataSubscriber(session);
    session->start();
    return true;
}
