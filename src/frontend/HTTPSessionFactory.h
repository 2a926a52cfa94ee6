#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "frontend/HTTPResponder.h"
#include "frontend/HTTPStreamingServer.h"
#include "frontend/HTTPUtil.h"
#include "frontend/TLSSocket.h"

struct MountConfig;
class HTTPSourceSession;

// Class of a request, decided from its method and path.
enum class HTTPRequestType : int {
    Source = 0,           // SOURCE or PUT
    MetadataUpdate = 1,   // GET/HEAD with "/admin/metadata" in the path
    Plain = 2,            // other GET/HEAD: mounts, /health, static files, HLS
    MetadataEvents = 5,   // /<mount>/metadata (server-sent events)
    Options = 6,          // OPTIONS
    MetadataHistory = 7,  // /<mount>/metadata-history
    MountHealth = 8,      // /<mount>/health
    PlaylistM3U = 9,      // /<mount>/listen.m3u
    PlaylistPLS = 10,     // /<mount>/listen.pls
    PlaylistXSPF = 11,    // /<mount>/listen.xspf
    StatusJSON = 12,      // /status-json.xsl
    StatusPage = 13,      // /status.xsl
    ListClients = 14,     // /admin/listclients
    ListMounts = 15,      // /admin/listmounts
    AdminStats = 16,      // /admin/stats
    Manage = 17,          // POST .../<mount>/manage
    Unhandled = 18,
};

// What a playlist shows about a mount's stream; empty texts and 0 when it has no source.
struct PlaylistStreamInfo {
    std::string name;
    std::string description;
    std::string genre;
    std::string contentType;
    uint64_t listeners = 0;
};

// Reads one HTTP/1.x request at a time from a connection, classifies it and calls its handler.
// A handler either answers through the responder (writeHead + send(finishResponse)) or moves
// the connection into a long-lived HTTPSession (releaseSocket, takeBufferedBytes); the next
// request of a kept-alive connection starts from empty per-request state.
class HTTPSessionFactory : public std::enable_shared_from_this<HTTPSessionFactory>,
                           public HTTPResponder<HTTPSessionFactory> {
  public:
    HTTPSessionFactory(tls_socket_t socket, HTTPStreamingServer* server,
                       ssl_context_ptr clientContext);
    ~HTTPSessionFactory();

    void start();

    // ---- reading and routing
    void readRequestLine();
    void onRequestLine(const boost::system::error_code& ec, std::size_t bytes);
    HTTPRequestType parseRequestLine(std::string_view line);
    HTTPRequestType classifyRequest(std::string_view line);
    void applyPathAliases(std::string& requestPath);
    void readHeaders(HTTPRequestType type);
    void onHeaders(const boost::system::error_code& ec, std::size_t bytes, HTTPRequestType type);
    void dispatch(std::string_view headerBlock, HTTPRequestType type);
    void detectKeepAlive();
    void parseQueryString();
    bool isHeadRequest() const { return method == "HEAD"; }
    // Access-log line, then the next request (keep-alive) or close.
    void finishResponse();
    void close();
    void onReadError(const boost::system::error_code& ec);
    void onDeadline(const boost::system::error_code& ec);

    // Reads a request body held to its Content-Length or sent chunked (de-chunked here), at
    // most `limit` bytes; the callback gets the body, or an error (too large, malformed, I/O).
    void readRequestBody(std::size_t limit,
                         std::function<void(const boost::system::error_code&, std::string)> done);

    // ---- hand-over to a long-lived session
    // The connection leaves the factory; the factory closes nothing afterwards.
    tls_socket_t releaseSocket();
    // Bytes read past the end of the header block (a source's first audio).
    std::string takeBufferedBytes();
    bool holdsSocket() const { return socket.valid(); }

    // ---- replies
    void sendOk();
    void sendAuthRedirect();
    void sendBadRequest();
    void sendUnauthorized(const std::vector<std::string>& extraHeaders = {});
    void sendHealthUnauthorized();
    void sendMaxListeners();
    void sendMountInUse();
    void sendNotFound();
    void sendInternalError();
    void sendServiceUnavailable();
    void sendMetadataUpdated();
    void handleOptions();
    void handlePlaylist(HTTPRequestType type);
    void sendTemplatePage(int status, std::string_view reason, const std::string& templateName,
                          std::string_view contentTypeLine,
                          const std::vector<std::string>& extraHeaders = {});
    void sendHeadersOnly(int status, std::string_view reason, std::string_view contentTypeLine,
                         int cacheSeconds, const std::vector<std::string>& extraHeaders,
                         std::function<void()> completion);
    void sendUpstreamResponse(const std::map<std::string, std::string>& upstreamHeaders, int status,
                              std::string_view reason);

    // ---- credentials
    bool getBasicCredentials(std::string& user, std::string& password, bool throwOnError);
    bool isAdmin();
    void authenticateSource(const std::string& mount, std::function<void()> onSuccess,
                            std::function<void()> onFailure);
    void checkMountCredentials(const std::string& mount, const std::string& user,
                               const std::string& password, bool adminAllowed,
                               std::function<void()> onSuccess, std::function<void()> onFailure);
    void authenticateMetadataUpdate(std::function<void()> onSuccess,
                                    std::function<void()> onFailure);

    // ---- metadata update and its forwarding to an origin (admin/MetadataUpdate.cpp)
    void applyMetadataUpdate();
    void onMetadataUpdateUnauthorized();
    void forwardMetadataUpdate();
    void onOriginLocation(const std::string& mount, const std::string& discoveryURL,
                          const std::string& headerBlock);
    void onOriginRequestFailed();
    void proxyMetadataToOrigin(const std::string& originURL);
    void relayOriginStatus(const std::string& mount, const std::string& headerBlock,
                           const std::string& body);
    // Holds no reference to the request: the connection closes once the client lets go.
    static void onMetadataProxyFailed(const std::string& mount);

    // ---- handlers built by the streaming core, HLS, administration and static files.
    // Until they exist (HTTPSessionFactoryPending.cpp) they answer 404.
    void handleSourceRequest();
    void handleMetadataUpdate();
    // True when it took the request (a mount); false to let the path fall through.
    bool handleListenerRequest();
    // ---- listener admission (streaming core, ListenerAdmission.cpp)
    // True when the listener is refused (the 403 has been sent).
    bool checkListenerLimit(const std::string& mount, const std::shared_ptr<MountConfig>& config);
    uint64_t wantsIcyMetadata();
    void startListener(std::shared_ptr<HTTPSourceSession> source, uint64_t icyMetadata,
                       bool headRequest);
    void createListener(std::shared_ptr<HTTPSourceSession> source, uint64_t icyMetadata,
                        bool headRequest, int32_t startMode);
    void startOnDemandRelay(const std::string& url, const std::string& mount,
                            const std::shared_ptr<MountConfig>& config,
                            std::function<void()> onReady, std::function<void()> onFailure);
    bool startFileSource();
    void onFileSourceFailed();
    bool tryFallback();
    void onOnDemandRelayFailed();
    void authenticateListener(const std::string& mount, const std::string& protocol,
                              std::function<void()> onSuccess, std::function<void()> onFailure);
    void onListenerAuthFailed();
    void handleHLSPlaylistRequest();
    void serveStaticFile(const std::string& requestPath,
                         const std::vector<std::string>& extraHeaders);
    void handleHealth();
    void handleMetadataEvents();
    void handleMetadataHistory();
    void handleMountHealth();
    void handleStatusJSON();
    void handleStatusPage();
    void handleListClients();
    void handleListMounts();
    void handleAdminStats();
    void handleManageRequest();
    // Source admission and manage actions (streaming/SourceAdmission.cpp).
    void installSource();
    void onSourceAuthFailed();
    void readManageForm(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source);
    void runManageAction(const std::string& mount,
                         const std::shared_ptr<HTTPSourceSession>& source);
    void onManageAuthFailed();
    void moveListenersToDest(const std::string& mount, const std::string& destination);
    void onMoveAuthFailed();
    void sendStreamAuthWebhook(const std::shared_ptr<MountConfig>& mountConfig,
                               const std::string& mount, const std::string& user,
                               const std::string& password, std::function<void()> onSuccess,
                               std::function<void()> onFailure);
    PlaylistStreamInfo lookupPlaylistStreamInfo(const std::string& mount);

    // ---- HTTPResponder's view of its owner
    HTTPStreamingServer* responderServer() { return server; }
    const std::string& responderPath() const { return path; }
    tls_socket_t& responderSocket() { return socket; }
    strand_t& responderStrand() { return *strand; }
    void onResponderWriteError(const boost::system::error_code& ec) { onReadError(ec); }

    // ---- the parsed request
    std::string method;
    std::string path;
    std::string queryString;
    HeaderMap query;
    std::string requestLine;
    std::string clientAddress = "0.0.0.0";
    uint64_t listenerId = 0;
    uint16_t fallbackHops = 0;

    std::string requestBuffer;
    tls_socket_t socket;
    ssl_context_ptr clientContext;
    HTTPStreamingServer* server;
    strand_t* strand;
    boost::asio::steady_timer requestTimer;
    std::atomic<bool> closed{false};

  private:
    void resetRequestState();
    void armRequestDeadline();
    void callHandler(HTTPRequestType type);
    std::size_t maxRequestBytes() const;
};

// Base URL of a stream for the playlists: scheme, host, the port unless 0 or the scheme's
// default, then the path.
std::string buildBaseURL(bool tls, uint16_t port, const std::string& host, const std::string& path);
std::string buildXSPFPlaylist(const std::string& url, const PlaylistStreamInfo& info);
std::string buildPLSPlaylist(const std::string& url, const PlaylistStreamInfo& info);

// Directory of the error-page templates: $ZORVIK_TEMPLATE_DIR when set, else "templates"
// beside the web root.
