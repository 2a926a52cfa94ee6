// The fixed replies of a request: status replies and error pages from templates.
#include "frontend/ErrorPages.h"
#include "frontend/HTTPResponder.h"
#include "frontend/RequestContext.h"

namespace {

const std::vector<std::string> kNoHeaders;

}  // namespace

void RequestContext::sendReply(int status, std::string_view reason, std::string_view body,
                               std::string_view contentTypeLine,
                               const std::vector<std::string>& extraHeaders) {
    writeHead(status, reason, body, contentTypeLine, 0, false, extraHeaders);
    send([self = shared_from_this()]() { self->finishResponse(); });
}

void RequestContext::sendTemplatePage(int status, std::string_view reason,
                                      const std::string& templateName,
                                      std::string_view contentTypeLine,
                                      const std::vector<std::string>& extraHeaders) {
    sendReply(status, reason, ErrorPages::body(templateName), contentTypeLine, extraHeaders);
}

void RequestContext::sendOk() {
    sendReply(200, "OK", "", ContentTypeLine::None, kNoHeaders);
}

void RequestContext::sendAuthRedirect() {
    sendReply(302, "Found", "", ContentTypeLine::None,
              {"Location: " + headerOrEmpty(headers(), "icecast-auth-redirect")});
}

void RequestContext::sendBadRequest() {
    sendTemplatePage(400, "Bad Request", "400.html", ContentTypeLine::HTML);
}

void RequestContext::sendUnauthorized(const std::vector<std::string>& extraHeaders) {
    sendTemplatePage(401, "Unauthorized", "401.html", ContentTypeLine::HTML, extraHeaders);
}

void RequestContext::sendHealthUnauthorized() {
    sendReply(401, "Unauthorized", "", ContentTypeLine::HTML,
              {"WWW-Authenticate: Basic realm=\"VEMO Health\" domain=/health"});
}

void RequestContext::sendMaxListeners() {
    sendTemplatePage(403, "Max listeners reached", "403_maxlisteners.html", ContentTypeLine::HTML);
}

void RequestContext::sendMountInUse() {
    sendReply(403, "Mountpoint in use", "", ContentTypeLine::None, {"ice-caps: kick"});
}

void RequestContext::sendNotFound() {
    sendTemplatePage(404, "Not Found", "404.html", ContentTypeLine::HTML);
}

void RequestContext::sendInternalError() {
    sendReply(500, "Internal Server Error", "", ContentTypeLine::None, kNoHeaders);
}

void RequestContext::sendServiceUnavailable() {
    sendTemplatePage(503, "Service Unavailable", "503.html", ContentTypeLine::HTML);
}

void RequestContext::sendMetadataUpdated() {
    static const std::string document =
        "<?xml version=\"1.0\"?>\n<iceresponse>\n  <message>Metadata update "
        "successful</message>\n  <return>1</return>\n</iceresponse>\n";
    sendReply(200, "OK", document, ContentTypeLine::XML, kNoHeaders);
}

void RequestContext::sendHeadersOnly(int status, std::string_view reason,
                                     std::string_view contentTypeLine, int cacheSeconds,
                                     const std::vector<std::string>& extraHeaders,
                                     std::function<void()> completion) {
    writeHead(status, reason, "", contentTypeLine, cacheSeconds, true, extraHeaders);
    send(std::move(completion));
}

void RequestContext::sendUpstreamResponse(const std::map<std::string, std::string>& upstreamHeaders,
                                          int status, std::string_view reason) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : upstreamHeaders) {
        if (name == "content-length" || name == "content-type") {
            continue;
        }
        lines.push_back(name + ": " + value);
    }
    lines.emplace_back(kCacheStatusMiss);
    sendHeadersOnly(status, reason, ContentTypeLine::None, 0, lines, []() {});
}
