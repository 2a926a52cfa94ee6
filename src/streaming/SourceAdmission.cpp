// Source admission (SOURCE and PUT requests, with the take-over of a busy mount) and the
// administrative manage actions on a mount.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/HeaderFields.h"
#include "foundation/PathUtil.h"
#include "foundation/ServerConfig.h"
#include "frontend/RequestContext.h"
#include "logger/Logger.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingHandlers.h"
#include "streaming/StreamingServices.h"

namespace asio = boost::asio;

namespace {

using Request = std::shared_ptr<RequestContext>;

// A manage body is a short form; a midroll ad list is the longest one expected.
constexpr std::size_t kManageBodyLimit = 1 << 20;

// An encoder that cannot connect shows no more than a status code: the operator reads why
// in the error log (never with the password). A client that its proxy named by something that
// is no address is named by that too: its failures count under it, not the proxy's address.
void logRefusedSource(const Request& request, const std::string& mount, std::string_view reason) {
    const std::string forwardedFor =
        request->clientName()
            ? " (forwarded for \"" + escapeLogValue(*request->clientName()) + "\")"
            : std::string();
    LOG(LogLevel::Warning, "{}: Source login from {}{} refused: {}", escapeLogValue(mount),
        escapeLogValue(request->clientAddress()), forwardedFor, reason);
}

void installSource(const Request& request, StreamingServices& streaming) {
    const std::string mount = request->path();
    std::shared_ptr<HTTPSourceSession> session;
    {
        // Admissions on different worker threads are taken one at a time, so that two
        // encoders racing for a free mount cannot both find it free (the later one would
        // silently replace the earlier, which would stream on unmapped), two kicks cannot
        // both take over the same predecessor, and a start on demand never replaces an
        // encoder admitted meanwhile.
        auto admission = streaming.lockAdmissions();
        std::shared_ptr<HTTPSourceSession> old = streaming.sources().find(mount);
        if (old) {
            if (headerOrEmpty(request->headers(), "ice-kick") != "1") {
                logRefusedSource(request, mount, "mount in use");
                request->sendMountInUse();
                return;
            }
            LOG(LogLevel::Info, "{}: User \"{}\" is kicking existing source.", mount,
                escapeLogValue(headerOrEmpty(request->headers(), "username")));
        }

        // The connection, and the audio bytes that came with the request head, belong to the
        // session from here on.
        std::string firstBytes = request->takeBufferedBytes();
        SourceSessionSetup setup{&request->server(), &streaming, mount, request->requestLine(),
                                 std::move(request->headers())};
        request->headers().clear();
        session = std::make_shared<HTTPSourceSession>(request->releaseSocket(), std::move(setup),
                                                      std::move(firstBytes));
        // HLS players' requests find the new source from here on, before its hand-over.
        if (old && old->formatKey() == session->formatKey()) {
            session->showHLSOutputOf(*old);
        }
        streaming.addSource(mount, session);

        if (!old) {
            old = streaming.listeners().findListenerSource(mount);
        }
        if (old && old != session) {
            if (old->formatKey() == session->formatKey()) {
                old->handOverTo(session);
                streaming.listeners().moveListeners(mount, session);
            } else {
                LOG(LogLevel::Info, "{}: Audio format changed, dropping listeners.", mount);
                streaming.listeners().closeListeners(mount);
            }
            old->disconnectAsync(true);
        }
    }
    session->start();
}

void moveListenersToDest(const Request& request, StreamingServices& streaming,
                         const std::string& mount, const std::string& destination) {
    if (auto target = streaming.sources().find(destination)) {
        streaming.listeners().moveListeners(mount, target);
    }
    request->sendOk();
}

void runManageAction(const Request& request, StreamingServices& streaming, const std::string& mount,
                     const std::shared_ptr<HTTPSourceSession>& source) {
    request->query().clear();
    request->parseQueryString();
    const HeaderMap& query = request->query();
    auto action = query.find("action");
    if (action == query.end()) {
        request->sendBadRequest();
        return;
    }
    if (action->second == "kick") {
        LOG(LogLevel::Info, "{}: User \"{}\" is kicking existing source.", mount,
            escapeLogValue(headerOrEmpty(request->headers(), "username")));
        source->stop();
        request->sendOk();
        return;
    }
    if (action->second == "movelisteners") {
        auto dest = query.find("dest");
        if (dest == query.end()) {
            request->sendBadRequest();
            return;
        }
        std::string destination = dest->second;
        request->authenticateSource(
            destination,
            [request, &streaming, mount, destination] {
                moveListenersToDest(request, streaming, mount, destination);
            },
            [request] { request->sendUnauthorized(); });
        return;
    }
    if (action->second == "midroll") {
        auto json = query.find("json");
        if (json == query.end()) {
            request->sendBadRequest();
            return;
        }
        // A list refused whole starts nothing: the caller hears so, as for a malformed form.
        if (source->playMidrollAds(json->second, request->strand(), std::nullopt)) {
            request->sendOk();
        } else {
            request->sendBadRequest();
        }
        return;
    }
    request->sendBadRequest();
}

void readManageForm(const Request& request, StreamingServices& streaming, const std::string& mount,
                    const std::shared_ptr<HTTPSourceSession>& source) {
    // A form announced by Content-Length (or sent chunked) is read whole, however it was cut
    // into packets; a form without either is whatever came with the request head.
    const HeaderMap& headers = request->headers();
    const bool framed = headers.count("content-length") > 0 ||
                        toLowerASCII(headerOrEmpty(headers, "transfer-encoding")) == "chunked";
    if (!framed) {
        request->setQueryString(request->takeBufferedBytes());
        runManageAction(request, streaming, mount, source);
        return;
    }
    request->readRequestBody(
        kManageBodyLimit, [request, &streaming, mount, source](const boost::system::error_code& ec,
                                                               std::string body) {
            if (ec == asio::error::message_size || ec == asio::error::invalid_argument) {
                request->sendBadRequest();
                return;
            }
            if (ec) {
                request->close();
                return;
            }
            request->setQueryString(std::move(body));
            // This runs as a completion handler when the form arrived after the request head:
            // it is guarded as the dispatcher guards a handler, so that a failure is answered
            // and does not escape into the worker's loop.
            request->runGuarded([&] { runManageAction(request, streaming, mount, source); });
        });
}

}  // namespace

bool handleSourceRequest(const Request& request, StreamingServices& streaming) {
    // The mount becomes a file path, a URL and a Redis key: only plain names get in.
    if (!isValidMountName(request->path())) {
        LOG(LogLevel::Warning, "Refusing source for invalid mount name \"{}\"",
            escapeLogValue(request->path()));
        request->sendBadRequest();
        return true;
    }
    request->authenticateSource(
        request->path(), [request, &streaming] { installSource(request, streaming); },
        [request] {
            logRefusedSource(request, request->path(), authRefusalText(request->authRefusal()));
            request->onSourceAuthFailed();
        });
    return true;
}

bool handleManageRequest(const Request& request, StreamingServices& streaming) {
    request->detectKeepAlive();
    const std::string mount = request->path();
    std::shared_ptr<HTTPSourceSession> source;
    if (streaming.config().getMountConfig(mount)) {
        source = streaming.sources().find(mount);
    }
    if (!source) {
        request->sendNotFound();
        return true;
    }
    request->authenticateSource(
        mount,
        [request, &streaming, mount, source] { readManageForm(request, streaming, mount, source); },
        [request] { request->sendUnauthorized(); });
    return true;
}
