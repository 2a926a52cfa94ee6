/*
 * Builds the text that playlists and status links carry: a base URL from scheme, host, port and
 * path, the host a reply's links should name, the listen socket to advertise, and PLS and XSPF
 * playlist bodies around one stream URL.
 */
#include "frontend/Playlists.h"

#include <fmt/format.h>

#include "client/RequestFields.h"
#include "foundation/AddressText.h"
#include "foundation/HeaderFields.h"
#include "foundation/MarkupText.h"
#include "foundation/ServerConfig.h"
#include "frontend/RequestContext.h"
#include "frontend/ServerContext.h"

std::string buildBaseURL(bool tls, uint16_t port, const std::string& host,
                         const std::string& path) {
    std::string url = (tls ? "https://" : "http://") + host;
    if (port != 0 && port != (tls ? 443 : 80)) {
        url = fmt::format("{}:{}", url, port);
    }
    url += path;
    return url;
}

std::string linkHost(RequestContext& request) {
    if (const std::string& configured = request.server().config().hostname; !configured.empty()) {
        return configured;
    }
    // A Host header that names no host, or a request with no Host at all, falls through to the
    // local address.
    if (const auto named = hostOfAuthority(headerOrEmpty(request.headers(), "host"));
        named && !named->empty()) {
        return std::string(*named);
    }
    boost::system::error_code ec;
    const auto local = request.localEndpoint(ec);
    // A connection whose address cannot be read has gone; whatever it is sent, nobody reads.
    return ec ? std::string("localhost") : authorityHost(canonicalAddressText(local.address()));
}

PublicListenSocket publicListenSocket(const std::vector<ListenSocketConfig>& sockets) {
    // Every plain socket is tried before any TLS one, so [TLS 8443, plain 8000] yields plain 8000.
    for (bool tls : {false, true}) {
        for (const ListenSocketConfig& socket : sockets) {
            if (socket.tls == tls) {
                return {tls, static_cast<uint16_t>(socket.port)};
            }
        }
    }
    return {};
}

// Uses CRLF line ends; url and name go in unescaped.
std::string buildPLSPlaylist(const std::string& url, const PlaylistStreamInfo& info) {
    return fmt::format("[playlist]\r\nFile1={}\r\nTitle1={}\r\nNumberOfEntries=1\r\n", url,
                       info.name);
}

std::string buildXSPFPlaylist(const std::string& url, const PlaylistStreamInfo& info) {
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    out += "<playlist xmlns=\"http://xspf.org/ns/0/\" version=\"1\">\r\n";
    out += "  <title/>\r\n";
    out += "  <creator/>\r\n";
    out += "  <trackList>\r\n";
    out += "    <track>\r\n";
    // Text fields are XML-escaped; the listener count is a number and needs no escaping.
    out += fmt::format("      <location>{}</location>\r\n", escapeXmlText(url));
    out += "      <title/>\r\n";
    // The annotation is one element spanning several unindented lines.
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
