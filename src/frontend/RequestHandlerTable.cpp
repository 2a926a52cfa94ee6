#include "frontend/RequestHandlerTable.h"

#include <stdexcept>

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
    RequestHandler& slot = plainChain_.at(static_cast<std::size_t>(route));
    if (slot) {
        throw std::logic_error("plain route registered twice");
    }
    slot = std::move(handler);
}

bool RequestHandlerTable::dispatch(HTTPRequestType type,
                                   const std::shared_ptr<RequestContext>& request) const {
    if (type == HTTPRequestType::Plain) {
        for (const RequestHandler& handler : plainChain_) {
            if (handler && handler(request)) {
                return true;
            }
        }
        return false;
    }
    const auto index = static_cast<std::size_t>(type);
    if (index >= handlers_.size() || !handlers_[index]) {
        return false;
    }
    return handlers_[index](request);
}

void RequestHandlerTable::setPlaylistInfoProvider(PlaylistInfoProvider provider) {
    playlistInfo_ = std::move(provider);
}

PlaylistStreamInfo RequestHandlerTable::playlistInfo(const std::string& mount) const {
    return playlistInfo_ ? playlistInfo_(mount) : PlaylistStreamInfo{};
}
