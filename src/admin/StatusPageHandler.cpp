// /status.xsl (and "/" while the status page is on): the visible mounts as an XHTML page
// rendered from the template icecast-status.html, for anyone.
#include <exception>

#include "admin/AdminHandlers.h"
#include "admin/StatusCollector.h"
#include "admin/StatusPage.h"
#include "frontend/ErrorPages.h"
#include "frontend/HTTPResponder.h"
#include "frontend/Playlists.h"
#include "frontend/RequestContext.h"
#include "frontend/ServerContext.h"
#include "logger/Logger.h"
#include "streaming/StreamingServices.h"

namespace {

bool handleStatusPage(const std::shared_ptr<RequestContext>& request, StreamingServices& streaming,
                      StatusPage& page) {
    request->detectKeepAlive();
    const ServerStatus status =
        collectServerStatus(streaming, request->server().getStartTime(), linkHost(*request));
    std::string body;
    try {
        body = page.render(status);
    } catch (const TemplateError& e) {
        if (e.kind() == TemplateError::Kind::MissingData) {
            LOG(LogLevel::Error,
                "Error rendering icecast-status.html template: {} (Line {}, column {})",
                e.message(), e.line(), e.column());
        } else {
            LOG(LogLevel::Error, "Error rendering icecast-status.html template: {}", e.what());
        }
        request->sendInternalError();
        return true;
    } catch (const std::exception& e) {
        // A missing or unreadable template (a web root without its templates beside it).
        LOG(LogLevel::Error, "Error rendering icecast-status.html template: {}", e.what());
        request->sendInternalError();
        return true;
    }
    request->sendReply({.status = 200, .reason = "OK", .contentTypeLine = ContentTypeLine::XML},
                       body);
    return true;
}

}  // namespace

RequestHandler statusPageHandler(StreamingServices& streaming) {
    // One page object for every request and thread: the template is parsed once and read again
    // only when its file changes.
    auto page = std::make_shared<StatusPage>(templateDirectory(streaming.config()) +
                                             "/icecast-status.html");
    return [&streaming, page](const std::shared_ptr<RequestContext>& request) {
        return handleStatusPage(request, streaming, *page);
    };
}
