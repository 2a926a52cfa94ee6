/*
 * Sorts each request into a class by its method and path, and keeps the handler of each class and
 * of each route of plain GET/HEAD requests. classifyRequestPath may rewrite the path to the mount
 * a page belongs to, and dispatch then passes the request to that class's handler. Plain requests
 * instead walk a fixed chain of routes in dispatchPlain, where the first route that takes the
 * request ends the walk. allowedMethods runs the same classifier once for each routable method and
 * lists the methods whose class has a handler. Handlers are added once each and only read after
 * that.
 */
#include "frontend/RequestHandlerTable.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "frontend/HTTPUtil.h"
#include "frontend/RequestContext.h"

namespace {

// The class of a GET or HEAD by its path.
HTTPRequestType classifyPagePath(std::string& path) {
    // A substring test, made before any splitting, so the path can have anything before or after
    // it and still be a metadata update.
    if (path.find("/admin/metadata") != std::string::npos) {
        return HTTPRequestType::MetadataUpdate;
    }
    // Going by the header's example ("/live/metadata" gives mount "/live"), parts[1] and parts[2]
    // are the first two path segments and parts[0] is what comes before the leading slash.
    auto parts = splitCompress(path, '/');
    // Paths with fewer than two segments are never mount pages; only these two exact paths get a
    // status class of their own.
    if (parts.size() < 3) {
        if (path == "/status-json.xsl") {
            return HTTPRequestType::StatusJSON;
        }
        if (path == "/status.xsl") {
            return HTTPRequestType::StatusPage;
        }
        return HTTPRequestType::Plain;
    }
    std::string_view first = parts[1];
    std::string_view second = parts[2];
    // Only the segment right after the first one is looked at, so deeper segments are ignored.
    // "/a/b/metadata" has "b" here and ends up Plain.
    HTTPRequestType type = HTTPRequestType::Unhandled;
    if (second == "metadata") {
        type = HTTPRequestType::MetadataEvents;
    } else if (second == "metadata-history") {
        type = HTTPRequestType::MetadataHistory;
    } else if (second == "health") {
        type = HTTPRequestType::MountHealth;
    } else if (second == "listen.m3u") {
        type = HTTPRequestType::PlaylistM3U;
    } else if (second == "listen.pls") {
        type = HTTPRequestType::PlaylistPLS;
    } else if (second == "listen.xspf") {
        type = HTTPRequestType::PlaylistXSPF;
    }
    // Admin pages are checked after the mount-page names and win over them; their path is not
    // rewritten.
    if (first == "admin") {
        if (second == "listclients") {
            return HTTPRequestType::ListClients;
        }
        if (second == "listmounts") {
            return HTTPRequestType::ListMounts;
        }
        if (second == "stats") {
            return HTTPRequestType::AdminStats;
        }
    }
    // An unknown second segment leaves the path as it was, for the plain routes.
    if (type == HTTPRequestType::Unhandled) {
        return HTTPRequestType::Plain;
    }
    // The mount is the first segment alone: "/live/listen.pls" becomes "/live" of PlaylistPLS.
    std::string mount("/");
    // `first` points into `path`, so it must be copied out here, before the assignment below
    // replaces `path`.
    mount.append(first);  // a view into the path
    path = std::move(mount);
    return type;
}

// The methods that some class takes, in the order an Allow field names them.
constexpr std::array<std::string_view, 6> kRoutedMethods = {"GET",  "HEAD",   "OPTIONS",
                                                            "POST", "SOURCE", "PUT"};

}  // namespace

// SOURCE, PUT and OPTIONS get their class whatever the path is, and they leave the path unchanged.
HTTPRequestType classifyRequestPath(std::string_view method, std::string& path) {
    if (method == "GET" || method == "HEAD") {
        return classifyPagePath(path);
    }
    if (method == "SOURCE" || method == "PUT") {
        return HTTPRequestType::Source;
    }
    if (method == "POST") {
        // A mount needs at least one segment before "manage". "/manage" splits into fewer than
        // three parts and stays Unhandled.
        auto parts = splitCompress(path, '/');
        if (parts.size() >= 3 && parts.back() == "manage") {
            std::string mount;
            // Joins every segment except the first part and the final "manage", so a mount may be
            // several segments deep: "/a/b/manage" gives "/a/b".
            for (size_t i = 1; i + 1 < parts.size(); ++i) {
                mount += "/";
                mount += parts[i];
            }
            path = mount;
            return HTTPRequestType::Manage;
        }
        return HTTPRequestType::Unhandled;
    }
    if (method == "OPTIONS") {
        return HTTPRequestType::Options;
    }
    return HTTPRequestType::Unhandled;
}

// Exact, case-sensitive matches, so "get" is not known.
bool isKnownMethod(std::string_view method) {
    static constexpr std::array<std::string_view, 10> kKnown = {
        "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "SOURCE"};
    return std::find(kKnown.begin(), kKnown.end(), method) != kKnown.end();
}

// The array is indexed by the enum's value, and at() throws std::out_of_range for any class
// numbered at or past Unhandled. The Plain slot exists but is never filled.
void RequestHandlerTable::add(HTTPRequestType type, RequestHandler handler) {
    if (type == HTTPRequestType::Plain || type == HTTPRequestType::Unhandled) {
        throw std::logic_error("plain and unhandled requests take no class handler");
    }
    RequestHandler& slot = handlers_.at(static_cast<std::size_t>(type));
    // A second registration throws; it does not replace the first handler.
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

// Unlike add, a class outside the table or without a handler is answered with false, so the caller
// falls back to its 404.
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

// Plain counts as handled as soon as any one route has a handler.
bool RequestHandlerTable::handles(HTTPRequestType type) const {
    if (type == HTTPRequestType::Plain) {
        return std::any_of(plainRoutes_.begin(), plainRoutes_.end(),
                           [](const RequestHandler& route) { return bool(route); });
    }
    const auto index = static_cast<std::size_t>(type);
    return index < handlers_.size() && handlers_[index];
}

// Each method gets a fresh copy of the path, because classification may rewrite it. For
// "/live/metadata" with only a MetadataEvents handler, GET and HEAD are listed. POST classifies as
// Unhandled, whose index lies past the table, so it is left out.
std::string RequestHandlerTable::allowedMethods(std::string_view path) const {
    std::string allowed;
    for (std::string_view method : kRoutedMethods) {
        std::string classified(path);
        if (!handles(classifyRequestPath(method, classified))) {
            continue;
        }
        if (!allowed.empty()) {
            allowed += ", ";
        }
        allowed += method;
    }
    return allowed;
}

// "/health" and "/favicon.ico" match exactly. When their route declines, nothing else is tried.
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
    // Eight is the length of "hls.m3u8". This is a plain suffix test, so "/xhls.m3u8" matches as
    // well as "/x/hls.m3u8".
    const bool hlsPlaylist = path.size() >= 8 && path.compare(path.size() - 8, 8, "hls.m3u8") == 0;
    // A playlist path that its route declines goes to no other route.
    if (hlsPlaylist) {
        return run(PlainRoute::HLSPlaylist, request);
    }
    // Short-circuit: the static file route runs only when the segment route declines.
    return run(PlainRoute::HLSSegment, request) || run(PlainRoute::StaticFile, request);
}

bool RequestHandlerTable::run(PlainRoute route,
                              const std::shared_ptr<RequestContext>& request) const {
    // A route without a handler counts as having declined.
    const RequestHandler& handler = plainRoutes_.at(static_cast<std::size_t>(route));
    return handler && handler(request);
}

void RequestHandlerTable::setPlaylistInfoProvider(PlaylistInfoProvider provider) {
    playlistInfo_ = std::move(provider);
}

// With no provider set, a default-constructed value is returned.
PlaylistStreamInfo RequestHandlerTable::playlistInfo(const std::string& mount) const {
    return playlistInfo_ ? playlistInfo_(mount) : PlaylistStreamInfo{};
}
