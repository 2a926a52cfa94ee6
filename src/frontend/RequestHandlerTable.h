#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// The class of a request from its method (case-sensitive) and its path (aliases applied).
// Requests for a mount's pages take the mount as their path ("/live/metadata" becomes "/live"
// of MetadataEvents, "/a/b/manage" "/a/b" of Manage); other paths stay as they are. Unhandled
// when no class takes that method for that path.
HTTPRequestType classifyRequestPath(std::string_view method, std::string& path);

// Whether HTTP defines the method (or this server, SOURCE): one that a path does not take is
// refused with 405 and the methods it takes, any other with 501.
bool isKnownMethod(std::string_view method);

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
    // Whether the class has a handler here (Plain: a route).
    bool handles(HTTPRequestType type) const;
    // The methods that a request for the path can use, as an Allow field lists them: those
    // whose class for that path has a handler here.
    std::string allowedMethods(std::string_view path) const;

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
