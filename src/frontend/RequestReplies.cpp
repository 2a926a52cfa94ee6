// The fixed replies of a request: status replies and error pages from templates.
#include "frontend/ErrorPages.h"
#include "frontend/HTTPResponder.h"
#include "frontend/RequestContext.h"

namespace {}  // namespace

void RequestContext::sendReply(const ResponseHead& head, std::string_view body) {
    writeHead(head, body);
    send([self = shared_from_this()]() { self->finishResponse(); });
}

void RequestContext::sendTemplatePage(const ResponseHead& head, const std::string& templateName) {
    sendReply(head, ErrorPages::body(templateName));
}

void RequestContext::sendOk() {
    sendReply({.status = 200, .reason = "OK"});
}

void RequestContext::sendAuthRedirect() {
    sendReply({.status = 302,
               .reason = "Found",
               .extraHeaders = {"Location: " + headerOrEmpty(headers(), "icecast-auth-redirect")}});
}

void RequestContext::sendBadRequest() {
    sendTemplatePage(
        {.status = 400, .reason = "Bad Request", .contentTypeLine = ContentTypeLine::HTML},
        "400.html");
}

void RequestContext::sendUnauthorized(const std::vector<std::string>& extraHeaders) {
    sendTemplatePage({.status = 401,
                      .reason = "Unauthorized",
                      .contentTypeLine = ContentTypeLine::HTML,
                      .extraHeaders = extraHeaders},
                     "401.html");
}

void RequestContext::sendHealthUnauthorized() {
    sendReply({.status = 401,
               .reason = "Unauthorized",
               .contentTypeLine = ContentTypeLine::HTML,
               .extraHeaders = {"WWW-Authenticate: Basic realm=\"VEMO Health\" domain=/health"}});
}

void RequestContext::sendMaxListeners() {
    sendTemplatePage({.status = 403,
                      .reason = "Max listeners reached",
                      .contentTypeLine = ContentTypeLine::HTML},
                     "403_maxlisteners.html");
}

void RequestContext::sendMountInUse() {
    sendReply({.status = 403, .reason = "Mountpoint in use", .extraHeaders = {"ice-caps: kick"}});
}

void RequestContext::sendNotFound() {
    sendTemplatePage(
        {.status = 404, .reason = "Not Found", .contentTypeLine = ContentTypeLine::HTML},
        "404.html");
}

void RequestContext::sendInternalError() {
    sendReply({.status = 500, .reason = "Internal Server Error"});
}

void RequestContext::sendServiceUnavailable() {
    sendTemplatePage(
        {.status = 503, .reason = "Service Unavailable", .contentTypeLine = ContentTypeLine::HTML},
        "503.html");
}

void RequestContext::sendMetadataUpdated() {
    static const std::string document =
        "<?xml version=\"1.0\"?>\n<iceresponse>\n  <message>Metadata update "
        "successful</message>\n  <return>1</return>\n</iceresponse>\n";
    sendReply({.status = 200, .reason = "OK", .contentTypeLine = ContentTypeLine::XML}, document);
}

void RequestContext::sendHeadersOnly(const ResponseHead& head, std::function<void()> completion) {
    writeHead(head, {});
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
    sendHeadersOnly(
        {.status = status, .reason = reason, .headersOnly = true, .extraHeaders = std::move(lines)},
        []() {});
}
