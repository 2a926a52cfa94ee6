// The fixed replies of a request: status replies and error pages from templates.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "foundation/HeaderFields.h"
#include "foundation/PasswordVerifier.h"
#include "frontend/ErrorPages.h"
#include "frontend/HTTPResponder.h"
#include "frontend/RequestContext.h"

// The head is written before the send. The completion holds a shared_from_this reference, so the
// context outlives the write until finishResponse runs.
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

// The Location value is copied from the request's own icecast-auth-redirect field.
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
    // When the refusal came from busy password checks, the client gets a 503 with Retry-After
    // instead of a 401, so it knows it may retry.
    if (authRefusal_ == AuthRefusal::ChecksBusy) {
        sendChecksBusy();
        return;
    }
    sendTemplatePage({.status = 401,
                      .reason = "Unauthorized",
                      .contentTypeLine = ContentTypeLine::HTML,
                      .extraHeaders = extraHeaders},
                     "401.html");
}

void RequestContext::sendHealthUnauthorized() {
    if (authRefusal_ == AuthRefusal::ChecksBusy) {
        sendChecksBusy();
        return;
    }
    // Unlike sendUnauthorized, there is no template page here, only a Basic challenge whose domain
    // is limited to /health.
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

void RequestContext::sendServiceUnavailable(const std::vector<std::string>& extraHeaders) {
    sendTemplatePage({.status = 503,
                      .reason = "Service Unavailable",
                      .contentTypeLine = ContentTypeLine::HTML,
                      .extraHeaders = extraHeaders},
                     "503.html");
}

// ceil rounds up, so a limit of 1.2 s gives "Retry-After: 2". max keeps a zero limit at 1 second.
void RequestContext::sendChecksBusy() {
    // A check takes a fraction of a second: the places free up within about a second. A client
    // that keeps to it keeps its turn among the checks (see PasswordVerifier).
    const auto wait =
        std::chrono::ceil<std::chrono::seconds>(PasswordVerifier::instance().limits().retryAfter);
    sendServiceUnavailable({fmt::format("Retry-After: {}", std::max<int64_t>(1, wait.count()))});
}

void RequestContext::sendMetadataUpdated() {
    // Built once and shared by every reply.
    static const std::string document =
        "<?xml version=\"1.0\"?>\n<iceresponse>\n  <message>Metadata update "
        "successful</message>\n  <return>1</return>\n</iceresponse>\n";
    sendReply({.status = 200, .reason = "OK", .contentTypeLine = ContentTypeLine::XML}, document);
}

// The caller's completion replaces finishResponse, so that caller must finish the response itself
// once its body has gone out.
void RequestContext::sendHeadersOnly(const ResponseHead& head, std::function<void()> completion) {
    writeHead(head, {});
    send(std::move(completion));
}

namespace {

// How long the upstream lets its answer be kept: passed on as the upstream said it.
bool isCachingField(const std::string& name) {
    // Names are compared in lower case, as the header map's keys are looked up elsewhere in this
    // file.
    return name == "cache-control" || name == "expires" || name == "pragma";
}

// Upstream fields that a relayed head does not pass on: those this server's head writes
// itself, and those that describe only the upstream connection (its framing, its keep-alive).
bool isOwnOrHopField(const std::string& name) {
    static constexpr std::string_view kOwnFields[] = {"content-length", "content-type", "date",
                                                      "server"};
    for (std::string_view field : kOwnFields) {
        if (name == field) {
            return true;
        }
    }
    // Proxy and CORS fields are dropped along with the hop-by-hop ones.
    return isHopByHopField(name) || name.starts_with("proxy-") ||
           name.starts_with("access-control-");
}

}  // namespace

void RequestContext::sendUpstreamResponse(const HeaderMap& upstreamHeaders, int status,
                                          std::string_view reason,
                                          std::function<void()> completion) {
    std::vector<std::string> lines;
    bool cachingGiven = false;
    // Fields keep the upstream's name and value. If any caching field passes through, the head is
    // told to write no caching lines of its own.
    for (const auto& [name, value] : upstreamHeaders) {
        if (!isOwnOrHopField(name)) {
            lines.push_back(name + ": " + value);
            cachingGiven |= isCachingField(name);
        }
    }
    // Content-Length was filtered above and is put back here under this server's spelling, so the
    // relayed body keeps the length the upstream gave.
    if (auto length = upstreamHeaders.find("content-length"); length != upstreamHeaders.end()) {
        lines.push_back("Content-Length: " + length->second);
    }
    lines.emplace_back(kCacheStatusMiss);
    std::string contentTypeLine;
    // ResponseHead takes a whole line ending in CR LF. When the upstream gave no type, the line
    // stays empty and no Content-Type is sent.
    if (auto type = upstreamHeaders.find("content-type"); type != upstreamHeaders.end()) {
        contentTypeLine = "Content-Type: " + type->second + "\r\n";
    }
    // headersOnly stops the head from writing a Content-Length of its own; the body is relayed
    // separately, after the completion.
    sendHeadersOnly({.status = status,
                     .reason = reason,
                     .contentTypeLine = contentTypeLine,
                     .cacheFieldsGiven = cachingGiven,
                     .headersOnly = true,
                     .extraHeaders = std::move(lines)},
                    std::move(completion));
}
