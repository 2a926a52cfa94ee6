#include "streaming/StreamingHandlers.h"

#include "frontend/RequestContext.h"
#include "frontend/RequestHandlerTable.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingServices.h"

namespace {

// What the playlists show about a mount's stream: the details its source was announced with
// and the mount's listeners (its request headers never change, so reading them from this
// thread is safe). A mount without a source shows empty texts and no listeners.
PlaylistStreamInfo playlistStreamInfo(StreamingServices& streaming, const std::string& mount) {
    PlaylistStreamInfo info;
    std::shared_ptr<HTTPSourceSession> source = streaming.sources().find(mount);
    if (!source) {
        return info;
    }
    info.name = source->requestHeader("ice-name");
    info.description = source->requestHeader("ice-description");
    info.genre = source->requestHeader("ice-genre");
    info.contentType = source->requestHeader("content-type");
    info.listeners = streaming.listeners().listenerCount(mount);
    return info;
}

}  // namespace

RequestHandler bindStreaming(StreamingServices& streaming, StreamingHandler handler) {
    return [&streaming, handler](const std::shared_ptr<RequestContext>& request) {
        return handler(request, streaming);
    };
}

void registerStreamingHandlers(RequestHandlerTable& table, StreamingServices& streaming) {
    auto bind = [&streaming](StreamingHandler handler) {
        return bindStreaming(streaming, handler);
    };
    table.add(HTTPRequestType::Source, bind(handleSourceRequest));
    table.add(HTTPRequestType::Manage, bind(handleManageRequest));
    table.add(HTTPRequestType::MetadataEvents, bind(handleMetadataEvents));
    table.add(PlainRoute::Mount, bind(handleListenerRequest));
    table.setPlaylistInfoProvider(
        [&streaming](const std::string& mount) { return playlistStreamInfo(streaming, mount); });
}
