// Which source session owns a mount: admission of SOURCE/PUT requests (with the take-over of
// a busy mount), the registration and removal of sources with their fallback rules, and the
// administrative manage actions on a mount.
#include <memory>
#include <mutex>
#include <string>

#include "foundation/PathUtil.h"
#include "foundation/ServerConfig.h"
#include "frontend/HTTPSessionFactory.h"
#include "frontend/HTTPStreamingServer.h"
#include "logger/Logger.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/ListenerRegistry.h"
#include "streaming/SourceSessionMap.h"

namespace asio = boost::asio;

namespace {

// A manage body is a short form; a midroll ad list is the longest one expected.
constexpr std::size_t kManageBodyLimit = 1 << 20;

// Taken only around one source admission, outermost: nothing else holds it.
std::mutex& admissionMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string headerOrEmpty(const HeaderMap& headers, const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

}  // namespace

// ---- the source map's owners

void HTTPStreamingServer::addSource(const std::string& mount,
                                    const std::shared_ptr<HTTPSourceSession>& session) {
    sourceSessions_->set(mount, session);
    std::shared_ptr<MountConfig> config;
    try {
        config = getServerConfig().getMountConfig(mount);
    } catch (const MountNotConfiguredException&) {
        return;
    }
    if (!config || config->fallbackMount.empty() || !config->fallbackOverride) {
        return;
    }
    // The fallback gives back the listeners it took while this mount had no source.
    if (sourceSessions_->find(config->fallbackMount)) {
        listenerRegistry_->moveListeners(config->fallbackMount, session);
    }
}

void HTTPStreamingServer::removeSource(const std::shared_ptr<HTTPSourceSession>& session,
                                       bool noFallback) {
    const std::string& mount = session->mount();
    // A source that was replaced leaves its successor's entry alone.
    sourceSessions_->eraseIfCurrent(mount, session.get());
    if (noFallback) {
        return;
    }
    listenerRegistry_->closeRelayClients(mount);
    std::shared_ptr<MountConfig> config;
    try {
        config = getServerConfig().getMountConfig(mount);
    } catch (const MountNotConfiguredException&) {
        return;
    }
    if (!config || config->fallbackMount.empty()) {
        // The listeners stay attached to the departed source, ready for a successor with
        // the same format.
        return;
    }
    if (auto fallback = sourceSessions_->find(config->fallbackMount)) {
        listenerRegistry_->moveListeners(mount, fallback);
    } else {
        LOG(2, "No source connected to fallback mount {}. Dropping listeners instead.",
            config->fallbackMount);
    }
}

// ---- SOURCE / PUT

void HTTPSessionFactory::handleSourceRequest() {
    // The mount becomes a file path, a URL and a Redis key: only plain names get in.
    if (!isValidMountName(path)) {
        LOG(3, "Refusing source for invalid mount name \"{}\"", escapeLogValue(path));
        sendBadRequest();
        return;
    }
    auto self = shared_from_this();
    authenticateSource(
        path, [self] { self->installSource(); }, [self] { self->onSourceAuthFailed(); });
}

void HTTPSessionFactory::installSource() {
    SourceSessionMap* sources = server->getSourceSessions();
    ListenerRegistry* registry = server->getListenerRegistry();
    const std::string mount = path;
    std::shared_ptr<HTTPSourceSession> session;
    {
        // Admissions on different worker threads are taken one at a time, so that two
        // encoders racing for a free mount cannot both find it free (the later one would
        // silently replace the earlier, which would stream on unmapped), and two kicks cannot
        // both take over the same predecessor.
        std::lock_guard<std::mutex> admission(admissionMutex());
        std::shared_ptr<HTTPSourceSession> old = sources->find(mount);
        if (old) {
            if (headerOrEmpty(requestHeaders, "ice-kick") != "1") {
                sendMountInUse();
                return;
            }
            LOG(2, "{}: User \"{}\" is kicking existing source.", mount,
                escapeLogValue(headerOrEmpty(requestHeaders, "username")));
        }

        // The connection, and the audio bytes that came with the request head, belong to the
        // session from here on.
        std::string firstBytes = takeBufferedBytes();
        session =
            std::make_shared<HTTPSourceSession>(releaseSocket(), server, mount, requestLine,
                                                std::move(requestHeaders), std::move(firstBytes));
        requestHeaders.clear();
        server->addSource(mount, session);

        if (!old) {
            old = registry->findListenerSource(mount);
        }
        if (old && old != session) {
            if (old->formatKey() == session->formatKey()) {
                old->handOverTo(session);
                registry->moveListeners(mount, session);
            } else {
                LOG(2, "{}: Audio format changed, dropping listeners.", mount);
                registry->closeListeners(mount);
            }
            old->disconnectAsync(true);
        }
    }
    session->start();
}

// ---- POST <mount>/manage

void HTTPSessionFactory::handleManageRequest() {
    std::shared_ptr<HTTPSourceSession> source;
    try {
        getServerConfig().getMountConfig(path);
        source = server->getSourceSessions()->get(path);
    } catch (const MountNotConfiguredException&) {
        sendNotFound();
        return;
    } catch (const MountNotFoundException&) {
        sendNotFound();
        return;
    }
    auto self = shared_from_this();
    const std::string mount = path;
    authenticateSource(
        mount, [self, mount, source] { self->readManageForm(mount, source); },
        [self] { self->onManageAuthFailed(); });
}

void HTTPSessionFactory::readManageForm(const std::string& mount,
                                        const std::shared_ptr<HTTPSourceSession>& source) {
    // A form announced by Content-Length (or sent chunked) is read whole, however it was cut
    // into packets; a form without either is whatever came with the request head.
    const bool framed =
        requestHeaders.count("content-length") > 0 ||
        toLowerASCII(headerOrEmpty(requestHeaders, "transfer-encoding")) == "chunked";
    if (!framed) {
        queryString = std::move(requestBuffer);
        requestBuffer.clear();
        runManageAction(mount, source);
        return;
    }
    auto self = shared_from_this();
    readRequestBody(kManageBodyLimit, [self, mount, source](const boost::system::error_code& ec,
                                                            std::string body) {
        if (ec == asio::error::message_size || ec == asio::error::invalid_argument) {
            self->sendBadRequest();
            return;
        }
        if (ec) {
            self->close();
            return;
        }
        self->queryString = std::move(body);
        // This runs as a completion handler when the form arrived after the request head:
        // what the dispatcher would have caught must not escape into the worker's loop.
        try {
            self->runManageAction(mount, source);
        } catch (const MountNotConfiguredException&) {
            self->sendNotFound();
        } catch (const std::exception& e) {
            LOG(4, "{}: Manage request failed: {}", mount, e.what());
            self->close();
        }
    });
}

void HTTPSessionFactory::onManageAuthFailed() {
    sendUnauthorized();
}

void HTTPSessionFactory::runManageAction(const std::string& mount,
                                         const std::shared_ptr<HTTPSourceSession>& source) {
    query.clear();
    parseQueryString();
    auto action = query.find("action");
    if (action == query.end()) {
        sendBadRequest();
        return;
    }
    if (action->second == "kick") {
        LOG(2, "{}: User \"{}\" is kicking existing source.", mount,
            escapeLogValue(headerOrEmpty(requestHeaders, "username")));
        source->stop();
        sendOk();
        return;
    }
    if (action->second == "movelisteners") {
        auto dest = query.find("dest");
        if (dest == query.end()) {
            sendBadRequest();
            return;
        }
        auto self = shared_from_this();
        std::string destination = dest->second;
        authenticateSource(
            destination,
            [self, mount, destination] { self->moveListenersToDest(mount, destination); },
            [self] { self->onMoveAuthFailed(); });
        return;
    }
    if (action->second == "midroll") {
        if (query.find("json") == query.end()) {
            sendBadRequest();
            return;
        }
        // The ad list is taken once midroll ads are part of the server; the answer stays.
        sendOk();
        return;
    }
    sendBadRequest();
}

void HTTPSessionFactory::moveListenersToDest(const std::string& mount,
                                             const std::string& destination) {
    if (auto target = server->getSourceSessions()->find(destination)) {
        server->getListenerRegistry()->moveListeners(mount, target);
    }
    sendOk();
}

void HTTPSessionFactory::onMoveAuthFailed() {
    sendUnauthorized();
}

void HTTPSessionFactory::onSourceAuthFailed() {
    sendUnauthorized();
}
