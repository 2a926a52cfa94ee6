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
    auto it = headers().find("icecast-auth-redirect");
    std::string location = it == headers().end() ? std::string() : it->second;
    sendReply(302, "Found", "", ContentTypeLine::None, {"Location: " + location});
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

namespace {

// Upstream fields that a relayed head does not pass on: those this server's head writes
// itself, and those that describe only the upstream connection (its framing, its keep-alive).
bool isOwnOrHopField(const std::string& name) {
    static constexpr std::string_view kFields[] = {
        "cache-control", "connection",        "content-length", "content-type", "date",
        "expires",       "keep-alive",        "pragma",         "server",       "te",
        "trailer",       "transfer-encoding", "upgrade"};
    for (std::string_view field : kFields) {
        if (name == field) {
            return true;
        }
    }
    return name.starts_with("proxy-") || name.starts_with("access-control-");
}

}  // namespace

void RequestContext::sendUpstreamResponse(const HeaderMap& upstreamHeaders, int status,
                                          std::string_view reason,
                                          std::function<void()> completion) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : upstreamHeaders) {
        if (!isOwnOrHopField(name)) {
            lines.push_back(name + ": " + value);
        }
    }
    if (auto length = upstreamHeaders.find("content-length"); length != upstreamHeaders.end()) {
        lines.push_back("Content-Length: " + length->second);
    }
    lines.emplace_back(kCacheStatusMiss);
    std::string contentTypeLine;
    if (auto type = upstreamHeaders.find("content-type"); type != upstreamHeaders.end()) {
        contentTypeLine = "Content-Type: " + type->second + "\r\n";
    }
    sendHeadersOnly(status, reason, contentTypeLine, 0, lines, std::move(completion));
}
