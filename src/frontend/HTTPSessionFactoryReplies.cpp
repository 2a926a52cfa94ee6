// Status replies, error pages from templates, redirects, playlists and OPTIONS.
#include <fmt/format.h>

#include "frontend/ErrorPages.h"
#include "frontend/HTTPResponderImpl.h"
#include "frontend/HTTPSessionFactory.h"
#include "frontend/MarkupText.h"
#include "logger/Logger.h"
#include "process/ServerConfig.h"

namespace {

// An empty list shared by every reply that adds no header lines of its own, so those calls pass no
// temporary.
const std::vector<std::string> kNoHeaders;

}  // namespace

std::string buildBaseURL(bool tls, uint16_t port, const std::string& host,
                         const std::string& path) {
    std::string url = (tls ? "https://" : "http://") + host;
    if (port != 0 && port != (tls ? 443 : 80)) {
        url = fmt::format("{}:{}", url, port);
    }
    url += path;
    return url;
}

// A PLS list with one entry whose title is the stream's name. Lines end in CRLF, and neither the
// URL nor the name is escaped.
std::string buildPLSPlaylist(const std::string& url, const PlaylistStreamInfo& info) {
    return fmt::format("[playlist]\r\nFile1={}\r\nTitle1={}\r\nNumberOfEntries=1\r\n", url,
                       info.name);
}

// An XSPF list with one track. The URL and every text value go through escapeXmlText; the listener
// count is written as a number and the peak as 0. The annotation holds several lines of stream
// facts.
std::string buildXSPFPlaylist(const std::string& url, const PlaylistStreamInfo& info) {
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    out += "<playlist xmlns=\"http://xspf.org/ns/0/\" version=\"1\">\r\n";
    out += "  <title/>\r\n";
    out += "  <creator/>\r\n";
    out += "  <trackList>\r\n";
    out += "    <track>\r\n";
    out += fmt::format("      <location>{}</location>\r\n", escapeXmlText(url));
    out += "      <title/>\r\n";
    out += fmt::format("      <annotation>Stream Title: {}\r\n", escapeXmlText(info.name));
    out += fmt::format("Stream Description: {}\r\n", escapeXmlText(info.description));
    out += fmt::format("Content Type: {}\r\n", escapeXmlText(info.contentType));
    out += fmt::format("Current Listeners: {}\r\n", info.listeners);
    out += "Peak Listeners: 0\r\n";
    out += fmt::format("Stream Genre: {}\r\n", escapeXmlText(info.genre));
    out += "      </annotation>\r\n";
    out += "    </track>\r\n";
    out += "  </trackList>\r\n";
    out += "</playlist>\r\n";
    return out;
}

// Takes the page body from ErrorPages by template name. The completion holds a shared pointer to
// the session, so the session outlives the write, and it calls finishResponse once the write ends.
void HTTPSessionFactory::sendTemplatePage(int newStatus, std::string_view reason,
                                          const std::string& templateName,
                                          std::string_view contentTypeLine,
                                          const std::vector<std::string>& extraHeaders) {
    status = newStatus;
    const std::string& body = ErrorPages::body(templateName);
    writeHead(newStatus, reason, body, contentTypeLine, 0, false, extraHeaders);
    send([self = shared_from_this()]() { self->finishResponse(); });
}

namespace {
// Writes a fixed head and body and ends with finishResponse, like sendTemplatePage, but does not
// assign status itself. The captured shared pointer keeps the session alive until the send
// completes.
template <typename Factory>
void sendSimple(Factory& f, int status, std::string_view reason, std::string_view body,
                std::string_view contentType, const std::vector<std::string>& extra) {
    f.writeHead(status, reason, body, contentType, 0, false, extra);
    f.send([self = f.shared_from_this()]() { self->finishResponse(); });
}
}  // namespace

void HTTPSessionFactory::sendOk() {
    sendSimple(*this, 200, "OK", "", ContentTypeLine::None, kNoHeaders);
}

void HTTPSessionFactory::sendAuthRedirect() {
    // The Location value comes from the request's own header; when that header is absent, the
    // Location line has an empty value.
    auto it = requestHeaders.find("icecast-auth-redirect");
    std::string location = it == requestHeaders.end() ? std::string() : it->second;
    sendSimple(*this, 302, "Found", "", ContentTypeLine::None, {"Location: " + location});
}

void HTTPSessionFactory::sendBadRequest() {
    sendTemplatePage(400, "Bad Request", "400.html", ContentTypeLine::HTML);
}

void HTTPSessionFactory::sendUnauthorized(const std::vector<std::string>& extraHeaders) {
    sendTemplatePage(401, "Unauthorized", "401.html", ContentTypeLine::HTML, extraHeaders);
}

// A Basic challenge limited to /health, with no page body, unlike the templated 401 of
// sendUnauthorized.
void HTTPSessionFactory::sendHealthUnauthorized() {
    sendSimple(*this, 401, "Unauthorized", "", ContentTypeLine::HTML,
               {"WWW-Authenticate: Basic realm=\"VEMO Health\" domain=/health"});
}

void HTTPSessionFactory::sendMaxListeners() {
    sendTemplatePage(403, "Max listeners reached", "403_maxlisteners.html", ContentTypeLine::HTML);
}

void HTTPSessionFactory::sendMountInUse() {
    // An empty 403 with an ice-caps line, unlike the templated 403 that sendMaxListeners sends.
    sendSimple(*this, 403, "Mountpoint in use", "", ContentTypeLine::None, {"ice-caps: kick"});
}

void HTTPSessionFactory::sendNotFound() {
    sendTemplatePage(404, "Not Found", "404.html", ContentTypeLine::HTML);
}

void HTTPSessionFactory::sendInternalError() {
    sendSimple(*this, 500, "Internal Server Error", "", ContentTypeLine::None, kNoHeaders);
}

void HTTPSessionFactory::sendServiceUnavailable() {
    sendTemplatePage(503, "Service Unavailable", "503.html", ContentTypeLine::HTML);
}

void HTTPSessionFactory::sendMetadataUpdated() {
    // Built once and reused by every metadata reply.
    static const std::string document =
        "<?xml version=\"1.0\"?>\n<iceresponse>\n  <message>Metadata update "
        "successful</message>\n  <return>1</return>\n</iceresponse>\n";
    sendSimple(*this, 200, "OK", document, ContentTypeLine::XML, kNoHeaders);
}

void HTTPSessionFactory::handleOptions() {
    // Answers a CORS preflight with 204 and no body. A Max-Age of 86400 seconds lets the client
    // cache the answer for a day.
    static const std::vector<std::string> corsLines{
        "Access-Control-Allow-Methods: PUT, GET, HEAD, OPTIONS",
        "Access-Control-Allow-Headers: Content-Type, Icy-Metadata, Authorization, "
        "X-Requested-With",
        "Access-Control-Max-Age: 86400",
    };
    sendSimple(*this, 204, "No Content", "", ContentTypeLine::None, corsLines);
}

void HTTPSessionFactory::sendHeadersOnly(int newStatus, std::string_view reason,
                                         std::string_view contentTypeLine, int cacheSeconds,
                                         const std::vector<std::string>& extraHeaders,
                                         std::function<void()> completion) {
    // Sends an empty body, and the caller's completion runs instead of finishResponse, so the
    // caller decides what follows the head.
    writeHead(newStatus, reason, "", contentTypeLine, cacheSeconds, true, extraHeaders);
    send(std::move(completion));
}

void HTTPSessionFactory::sendUpstreamResponse(
    const std::map<std::string, std::string>& upstreamHeaders, int newStatus,
    std::string_view reason) {
    std::vector<std::string> lines;
    // The map is ordered, so lines go out sorted by name. Length and type are dropped because this
    // reply carries no body and no content type line of its own.
    for (const auto& [name, value] : upstreamHeaders) {
        if (name == "content-length" || name == "content-type") {
            continue;
        }
        lines.push_back(name + ": " + value);
    }
    lines.emplace_back(kCacheStatusMiss);
    sendHeadersOnly(newStatus, reason, ContentTypeLine::None, 0, lines, []() {});
}

void HTTPSessionFactory::handlePlaylist(HTTPRequestType type) {
    std::string host;
    uint16_t port = 0;
    // A Host field is used as it stands, with any port in it. Without one, the configured hostname
    // is used with the socket's local port, and a failed lookup gives port 0, which leaves the URL
    // without a port.
    auto hostHeader = requestHeaders.find("host");
    if (hostHeader != requestHeaders.end()) {
        host = hostHeader->second;
    } else {
        host = getServerConfig().hostname;
        boost::system::error_code ec;
        auto local = socket.local_endpoint(ec);
        port = ec ? 0 : local.port();
    }
    PlaylistStreamInfo info;
    // A failed lookup still yields a playlist, with empty stream facts.
    try {
        info = lookupPlaylistStreamInfo(path);
    } catch (const std::exception&) {
        info = PlaylistStreamInfo{};
    }
    std::string url = buildBaseURL(socket.isTLS(), port, host, path);
    // M3U is the bare URL on one line, PLS has its own builder, and every other type gets XSPF.
    switch (type) {
        case HTTPRequestType::PlaylistM3U:
            sendSimple(*this, 200, "OK", url + "\r\n", ContentTypeLine::M3U, kNoHeaders);
            return;
        case HTTPRequestType::PlaylistPLS:
            sendSimple(*this, 200, "OK", buildPLSPlaylist(url, info), ContentTypeLine::PLS,
                       kNoHeaders);
            return;
        default:
            sendSimple(*this, 200, "OK", buildXSPFPlaylist(url, info), ContentTypeLine::XSPF,
                       kNoHeaders);
            return;
    }
}
