#include "admin/StatusCollector.h"

#include "foundation/HeaderFields.h"
#include "foundation/ServerConfig.h"
#include "frontend/Playlists.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingServices.h"

namespace {

// Runs under the source map's shared lock. Besides the session's atomics and its fields fixed
// at construction (request headers, client address, creation times), it takes the registry's
// mutex for the count, the title history's lock and the ring's lock, each alone and briefly:
// the one nesting of the streaming core's locks that the status documents are allowed.
SourceStatus copySourceStatus(const std::string& mount, HTTPSourceSession& session,
                              const StreamingServices& streaming,
                              const ListenerRegistry& registry) {
    SourceStatus status;
    status.mount = mount;
    if (auto config = streaming.config().getMountConfig(mount)) {
        status.settings = MountStatusSettings{config->maxListeners, config->hidden};
    }
    status.request = SourceRequestFields::fromHeaders(*session.sourceHeaders());
    status.clientAddress = session.getClientAddress();
    if (auto title = session.titleSnapshot()) {
        status.title = *title;
    }
    status.bitrate = session.bitrate();
    status.samplerate = session.samplerate();
    status.channels = session.channels();
    status.listeners = registry.listenerCount(mount);
    status.connectedSeconds = session.connectedSeconds();
    status.streamStart = session.createdWallTime();
    status.lastTitleTime = session.titleHistory().newestTime();
    if (auto ring = session.audioBuffer()) {
        status.queueSize = ring->capacity();
    }
    return status;
}

}  // namespace

ServerStatus collectServerStatus(StreamingServices& streaming, int64_t serverStart,
                                 std::string linkHost) {
    ServerStatus status;
    status.hostname = streaming.config().hostname;
    status.linkHost = std::move(linkHost);
    const PublicListenSocket listenSocket = publicListenSocket(streaming.config().listenSockets);
    status.listenTLS = listenSocket.tls;
    status.listenPort = listenSocket.port;
    status.serverStart = serverStart;
    const ListenerRegistry& registry = streaming.listeners();
    streaming.sources().forEach(
        [&](const std::string& mount, const std::shared_ptr<HTTPSourceSession>& session) {
            status.sources.push_back(copySourceStatus(mount, *session, streaming, registry));
        });
    // After the source map's lock is released.
    status.totalListeners = registry.totalListenerCount();
    return status;
}

MountListenersStatus collectMountListeners(const ListenerRegistry& registry,
                                           const std::string& mount) {
    MountListenersStatus status;
    status.mount = mount;
    registry.forEachListener(mount, [&status](const HTTPListenerSession& listener) {
        status.listeners.push_back(ListenerStatus{
            listener.getClientAddress(), headerOrEmpty(listener.getRequestHeaders(), "user-agent"),
            listener.connectedSeconds(), listener.listenerId()});
    });
    return status;
}
