// Request handlers owned by other parts of the server (streaming core, HLS, administration,
// static files, URL authentication). Until each is built it answers 404 (or declines).
// To wire one in, delete its definition here (keep the separator lines, so that parallel
// deletions merge cleanly) and define it in the owning subsystem's source file.
#include "foundation/MountConfig.h"
#include "frontend/HTTPSessionFactory.h"
#include "logger/Logger.h"

// ---- source admission (SOURCE / PUT)

// ---- metadata update (/admin/metadata)

// ---- listener admission (GET / HEAD of a mount)

// ---- HLS playlists
void HTTPSessionFactory::handleHLSPlaylistRequest() {
    sendNotFound();
}

// ---- static files from the web root
void HTTPSessionFactory::serveStaticFile(const std::string&, const std::vector<std::string>&) {
    sendNotFound();
}

// ---- /health
void HTTPSessionFactory::handleHealth() {
    sendNotFound();
}

// ---- server-sent events of a mount

// ---- metadata history of a mount
void HTTPSessionFactory::handleMetadataHistory() {
    sendNotFound();
}

// ---- health of a mount
void HTTPSessionFactory::handleMountHealth() {
    sendNotFound();
}

// ---- /status-json.xsl
void HTTPSessionFactory::handleStatusJSON() {
    sendNotFound();
}

// ---- /status.xsl
void HTTPSessionFactory::handleStatusPage() {
    sendNotFound();
}

// ---- /admin/listclients
void HTTPSessionFactory::handleListClients() {
    sendNotFound();
}

// ---- /admin/listmounts
void HTTPSessionFactory::handleListMounts() {
    sendNotFound();
}

// ---- /admin/stats
void HTTPSessionFactory::handleAdminStats() {
    sendNotFound();
}

// ---- manage actions (POST .../manage)

// ---- stream_auth webhook: without it a mount that names one admits nobody
void HTTPSessionFactory::sendStreamAuthWebhook(const std::shared_ptr<MountConfig>&,
                                               const std::string& mount, const std::string&,
                                               const std::string&, std::function<void()>,
                                               std::function<void()> onFailure) {
    LOG(4, "{}: URL authentication is not available", mount);
    onFailure();
}

// ---- what the playlists show about a mount's source
PlaylistStreamInfo HTTPSessionFactory::lookupPlaylistStreamInfo(const std::string&) {
    return {};
}

// ----
