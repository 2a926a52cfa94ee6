#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "frontend/HTTPRequestType.h"
#include "frontend/Playlists.h"

class RequestContext;

// Handles one request. Returns whether it took the request: it has replied, handed the
// connection over or closed it, or will do one of those from a callback. A handler that
// returns false leaves the request to the route after it (see PlainRoute), or to the 404 of
// the request reader, as it found it except for what it says it changes (the mount route
// parses the query and may re-target the path to a fallback mount).
using RequestHandler = std::function<bool(const std::shared_ptr<RequestContext>& request)>;

// The routes of plain GET/HEAD requests. The path "/health" goes to Health and
// "/favicon.ico" to Favicon, nothing else; any other path goes to Mount first, and when that
// declines, to HLSPlaylist if the path (as Mount left it) ends in "hls.m3u8", else to
// HLSSegment and, when that declines, to StaticFile.
enum class PlainRoute : int {
    Health = 0,
    Favicon = 1,
    Mount = 2,  // a mount's listeners
    HLSPlaylist = 3,
    StaticFile = 4,  // a file under the web root
    HLSSegment = 5,  // a segment that a mount relays from another server
};

// What a playlist shows about a mount's stream.
using PlaylistInfoProvider = std::function<PlaylistStreamInfo(const std::string& mount)>;

// The request handlers of every class, filled at start-up by each folder's registration
// function and then shared read-only by every listening server. A class without a handler
// that takes the request is answered 404 by the request reader; Unhandled is never routed.
class RequestHandlerTable {
  public:
    // The handler of a class other than Plain and Unhandled; one per class. Throws
    // std::logic_error for those two and for a class that has one already.
    void add(HTTPRequestType type, RequestHandler handler);
    // The handler of a route of plain GET/HEAD requests; one per route.
    void add(PlainRoute route, RequestHandler handler);
    // Runs the handler of the class (for Plain those of the routes, in their order). False
    // when none took the request.
    bool dispatch(HTTPRequestType type, const std::shared_ptr<RequestContext>& request) const;

    void setPlaylistInfoProvider(PlaylistInfoProvider provider);
    // Empty texts and no listeners until a provider is set.
    PlaylistStreamInfo playlistInfo(const std::string& mount) const;

  private:
    bool dispatchPlain(const std::shared_ptr<RequestContext>& request) const;
    bool run(PlainRoute route, const std::shared_ptr<RequestContext>& request) const;

    static constexpr std::size_t kClasses = static_cast<std::size_t>(HTTPRequestType::Unhandled);
    static constexpr std::size_t kPlainRoutes =
        static_cast<std::size_t>(PlainRoute::HLSSegment) + 1;

    std::array<RequestHandler, kClasses> handlers_;
    std::array<RequestHandler, kPlainRoutes> plainRoutes_;
    PlaylistInfoProvider playlistInfo_;
};
