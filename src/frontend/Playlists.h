#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ConfigRecords.h"

class RequestContext;

// What a playlist shows about a mount's stream; empty texts and 0 when it has no source.
struct PlaylistStreamInfo {
    std::string name;
    std::string description;
    std::string genre;
    std::string contentType;
    uint64_t listeners = 0;
};

// Base URL of a stream for the playlists: scheme, host, the port unless 0 or the scheme's
// default, then the path.
std::string buildBaseURL(bool tls, uint16_t port, const std::string& host, const std::string& path);

// The host that the links of a reply to this request name when they name the server itself:
// the configured host name; without one, the host the request named (its Host without the
// port); without that, the address the client reached the connection at. Never empty, so that
// no link comes out without an authority.
std::string linkHost(RequestContext& request);

// Where the server is listened to when no request says it (the status documents' links): the
// first plain listen socket, else the first TLS one; port 0 when there is none.
struct PublicListenSocket {
    bool tls = false;
    uint16_t port = 0;
};
PublicListenSocket publicListenSocket(const std::vector<ListenSocketConfig>& sockets);
std::string buildXSPFPlaylist(const std::string& url, const PlaylistStreamInfo& info);
std::string buildPLSPlaylist(const std::string& url, const PlaylistStreamInfo& info);
