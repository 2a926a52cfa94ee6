// GET /<mount>/metadata: the connection becomes a server-sent-event metadata
// session.
#include "frontend/HTTPSessionFactory.h"
#include "streaming/HTTPSSEMetadataSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/SourceSessionMap.h"

void HTTPSessionFactory::handleMetadataEvents() {
    std::shared_ptr<HTTPSourceSession> source = server->getSourceSessions()->find(path);
    if (!source) {
        sendNotFound();
        return;
    }
    auto session = std::make_shared<HTTPSSEMetadataSession>(releaseSocket(), server, source, path,
                                                            std::move(requestHeaders), requestLine);
    source->addMetadataSubscriber(session);
    session->start();
}
