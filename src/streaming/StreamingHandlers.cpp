#include "streaming/StreamingHandlers.h"

#include "frontend/RequestContext.h"
#include "frontend/RequestHandlerTable.h"
#include "streaming/StreamingServices.h"

namespace {

// What the playlists show about a mount's stream; the source's details are not looked up yet.
PlaylistStreamInfo playlistStreamInfo(StreamingServices&, const std::string&) {
    return {};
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
