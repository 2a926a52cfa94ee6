// The replies the front end gives by itself: OPTIONS, the favicon and the playlists.
#include "frontend/FrontendHandlers.h"

#include <exception>

#include "foundation/HeaderFields.h"
#include "frontend/HTTPResponder.h"
#include "frontend/Playlists.h"
#include "frontend/RequestContext.h"
#include "frontend/RequestHandlerTable.h"
#include "frontend/ServerContext.h"
#include "frontend/StaticFiles.h"

namespace {

// Answers a CORS preflight with 204 and no body. The allowed methods, headers and max age go as
// extra lines, and the origin and expose lines are added when the head is built.
bool handleOptions(const std::shared_ptr<RequestContext>& request) {
    // Static, so the three lines are built once and shared by every OPTIONS reply.
    static const std::vector<std::string> corsLines{
        "Access-Control-Allow-Methods: PUT, GET, HEAD, OPTIONS",
        "Access-Control-Allow-Headers: Content-Type, Icy-Metadata, Authorization, "
        "X-Requested-With",
        "Access-Control-Max-Age: 86400",
    };
    // Settled before the reply is sent, so that the reply can say whether the connection stays
    // open.
    request->detectKeepAlive();
    request->sendReply({.status = 204, .reason = "No Content", .extraHeaders = corsLines});
    return true;
}

// The favicon always gets a not-found reply, whatever the mount or configuration.
bool handleFavicon(const std::shared_ptr<RequestContext>& request) {
    request->detectKeepAlive();
    request->sendNotFound();
    return true;
}

// Builds the stream URL from the host and the mount path, then wraps it in the playlist format
// that `type` chooses.
void handlePlaylist(const std::shared_ptr<RequestContext>& request, HTTPRequestType type) {
    request->detectKeepAlive();
    // The host the request named, with its port; a request that named none (HTTP/1.0 needs
    // none, and an empty Host names none) gets the server's own name and the port it reached.
    std::string host = headerOrEmpty(request->headers(), "host");
    uint16_t port = 0;
    if (host.empty()) {
        host = linkHost(*request);
        port = request->localPort();
    }
    const std::string& mount = request->path();
    PlaylistStreamInfo info;
    // A provider that throws does not fail the request: the playlist is still served, with
    // default-constructed stream information.
    try {
        info = request->server().handlers().playlistInfo(mount);
    } catch (const std::exception&) {
        info = PlaylistStreamInfo{};
    }
    std::string url = buildBaseURL(request->isTLS(), port, host, mount);
    std::string body;
    std::string_view contentType;
    switch (type) {
        case HTTPRequestType::PlaylistM3U:
            // M3U is just the URL on one line, ended by CRLF.
            body = url + "\r\n";
            contentType = ContentTypeLine::M3U;
            break;
        case HTTPRequestType::PlaylistPLS:
            body = buildPLSPlaylist(url, info);
            contentType = ContentTypeLine::PLS;
            break;
        // Registration passes only the three playlist types, so this branch is reached only by
        // XSPF.
        default:
            body = buildXSPFPlaylist(url, info);
            contentType = ContentTypeLine::XSPF;
            break;
    }
    request->sendReply({.status = 200, .reason = "OK", .contentTypeLine = contentType}, body);
}

}  // namespace

void registerFrontendHandlers(RequestHandlerTable& table) {
    table.add(HTTPRequestType::Options, handleOptions);
    // The favicon and static files are routes within the plain GET/HEAD class, not request types
    // of their own.
    table.add(PlainRoute::Favicon, handleFavicon);
    table.add(PlainRoute::StaticFile, handleStaticFile);
    for (HTTPRequestType type : {HTTPRequestType::PlaylistM3U, HTTPRequestType::PlaylistPLS,
                                 HTTPRequestType::PlaylistXSPF}) {
        // `type` is captured by value, so each of the three entries keeps its own format after the
        // loop variable is gone.
        table.add(type, [type](const std::shared_ptr<RequestContext>& request) {
            handlePlaylist(request, type);
            return true;
        });
    }
}
