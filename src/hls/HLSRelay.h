#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class HTTPSourceSession;
class ProxyCache;
class RequestContext;
class StreamingServices;
struct MountConfig;

// The origin URL of a relayed mount's media playlist: the relay URL rebuilt from its parts
// (scheme, user info, host, port, path), then "/hls.m3u8?lsid=" and the lsid, then "&" and the
// relay URL's own query when it has one. Empty when the relay URL does not parse.
std::string relayPlaylistURL(const std::string& relayUrl, uint64_t lsid);

// The origin URL of one segment: scheme "://" host ":" port "/hls" + the relay URL's path + "/"
// + name. Without a port in the relay URL: 443 for https, 80 for http. The relay URL's query
// and user info are not used. Empty when the relay URL does not parse.
std::string relaySegmentURL(const std::string& relayUrl, std::string_view segmentName);

// A request path "/hls" + mount + "/" + name, taken apart at its last "/".
struct RelaySegmentPath {
    std::string mount;
    std::string name;
};

// Nullopt when the path does not lie under "/hls/", or the part before the last "/" is no
// valid mount name.
std::optional<RelaySegmentPath> parseRelaySegmentPath(std::string_view path);

// Where a rewritten playlist points the players: this server as the player reached it.
struct RelayPlaylistAddress {
    std::string mount;  // the relaying mount
    std::string host;   // linkHost: icecast.hostname, else the request's
    uint16_t port = 0;  // the local port of the player's connection
    bool tls = false;
};

// Rewrites an origin's media playlist in place so that every absolute URL in it names this
// server: the text is split at every CR and at every LF (each a separator of its own); a line
// that begins with "http" (any case) becomes scheme "://" host ":" port + path, where the path
// is the line's own path without "/hls.m3u8" and, when it lies in a directory under "/hls/",
// rebuilt as "/hls" + the relaying mount + "/" + its last component. The line's own host, port
// and query never survive; a line that does not parse as a URL becomes empty. Other lines stay
// as they are; the lines are joined with LF.
void rewriteRelayPlaylist(std::string& text, const RelayPlaylistAddress& address);

// The HLS relay: mounts whose relay is marked hls-relay pass the origin server's HLS through
// this server's proxy cache instead of segmenting their stream. Their media playlist is
// fetched from the origin, rewritten to point at this server and cached; their segments are
// fetched from the origin's HLS directory of the relayed mount, streamed to the first player
// while they are cached, and served from the cache to everybody else.
//
// One per process, made at start-up; read-only afterwards, so any strand may use it.
class HLSRelay {
  public:
    // The relay for the configuration's mounts. The proxy cache is opened (and rebuilt from
    // its directory, a blocking scan) only when some mount is an HLS relay.
    static std::shared_ptr<HLSRelay> create(StreamingServices& streaming);

    HLSRelay(StreamingServices& streaming, std::shared_ptr<ProxyCache> cache);

    // The media playlist of a mount that is an HLS relay: answered (true); false when the mount
    // is not one and the caller serves its own.
    bool servePlaylist(const std::shared_ptr<RequestContext>& request, const std::string& mount,
                       const std::shared_ptr<HTTPSourceSession>& source,
                       const MountConfig& config) const;

    // The route of segment paths: takes the request when the path names a directory of a
    // mount that is an HLS relay and has a source; false lets the web root serve the path.
    bool serveSegment(const std::shared_ptr<RequestContext>& request) const;

  private:
    // The lsid under which this server fetches the mount's playlist from its origin: one of
    // its own per mount, drawn at start-up, so that two mounts (or two edges) relaying one
    // origin mount never share a player at the origin.
    uint64_t originLsid(const std::string& mount) const;

    StreamingServices& streaming_;
    const std::shared_ptr<ProxyCache> cache_;
    std::map<std::string, uint64_t> originLsids_;
};

// Whether the mount's relay passes its origin's HLS through.
bool isHLSRelayMount(const MountConfig& config);
