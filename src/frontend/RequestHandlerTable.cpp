#include "frontend/RequestHandlerTable.h"

#include <stdexcept>

#include "frontend/RequestContext.h"

void RequestHandlerTable::add(HTTPRequestType type, RequestHandler handler) {
    if (type == HTTPRequestType::Plain || type == HTTPRequestType::Unhandled) {
        throw std::logic_error("plain and unhandled requests take no class handler");
    }
    RequestHandler& slot = handlers_.at(static_cast<std::size_t>(type));
    if (slot) {
        throw std::logic_error("request class registered twice");
    }
    slot = std::move(handler);
}

void RequestHandlerTable::add(PlainRoute route, RequestHandler handler) {
    RequestHandler& slot = plainRoutes_.at(static_cast<std::size_t>(route));
    if (slot) {
        throw std::logic_error("plain route registered twice");
    }
    slot = std::move(handler);
}

bool RequestHandlerTable::dispatch(HTTPRequestType type,
                                   const std::shared_ptr<RequestContext>& request) const {
    if (type == HTTPRequestType::Plain) {
        return dispatchPlain(request);
    }
    const auto index = static_cast<std::size_t>(type);
    if (index >= handlers_.size() || !handlers_[index]) {
        return false;
    }
    return handlers_[index](request);
}

bool RequestHandlerTable::dispatchPlain(const std::shared_ptr<RequestContext>& request) const {
    if (request->path() == "/health") {
        return run(PlainRoute::Health, request);
    }
    if (request->path() == "/favicon.ico") {
        return run(PlainRoute::Favicon, request);
    }
    if (run(PlainRoute::Mount, request)) {
        return true;
    }
    // The path as the mount's handler left it (a fallback mount replaces it).
    const std::string& path = request->path();
    const bool hlsPlaylist = path.size() >= 8 && path.compare(path.size() - 8, 8, "hls.m3u8") == 0;
    if (hlsPlaylist) {
        return run(PlainRoute::HLSPlaylist, request);
    }
    return run(PlainRoute::HLSSegment, request) || run(PlainRoute::StaticFile, request);
}

bool RequestHandlerTable::run(PlainRoute route,
                              const std::shared_ptr<RequestContext>& request) const {
    const RequestHandler& handler = plainRoutes_.at(static_cast<std::size_t>(route));
    return handler && handler(request);
}

void RequestHandlerTable::setPlaylistInfoProvider(PlaylistInfoProvider provider) {
    playlistInfo_ = std::move(provider);
}

PlaylistStreamInfo RequestHandlerTable::playlistInfo(const std::string& mount) const {
    return playlistInfo_ ? playlistInfo_(mount) : PlaylistStreamInfo{};
}
