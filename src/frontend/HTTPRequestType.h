#pragma once

// Class of a request, decided by the request reader from its method and path; the handlers
// of each class are registered in a RequestHandlerTable.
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

// The status documents and admin listings: without the status-page emulation setting they
// answer 404 whatever is registered for them.
constexpr bool isStatusEmulationClass(HTTPRequestType type) {
    return type == HTTPRequestType::StatusJSON || type == HTTPRequestType::StatusPage ||
           type == HTTPRequestType::ListClients || type == HTTPRequestType::ListMounts ||
           type == HTTPRequestType::AdminStats;
}
