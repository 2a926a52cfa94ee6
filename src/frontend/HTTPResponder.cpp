/*
 * Builds the complete text of an HTTP reply. The status line and Server come first, then the
 * content type, Content-Length, the policy's header block, the handler's extra lines, cache
 * fields, Date and the CORS lines. A Connection field follows, then the blank line and the body. A
 * reply counts as audio when any extra line contains "icy-", and that widens the exposed header
 * list.
 */
#include "frontend/HTTPResponder.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/algorithm/string/predicate.hpp>

#include "foundation/HeaderFields.h"
#include "frontend/HTTPUtil.h"

namespace {
// The names exposed to browser scripts on audio replies. They are placed before the policy's own
// expose list.
constexpr std::string_view kAudioExposeList =
    "Content-Type, icy-metaint, icy-br, ice-audio-info, icy-description, icy-genre, icy-name, "
    "icy-samplerate, icy-url";
}

// Allow-Origin is written only when the policy allows it, echoing `origin` unchanged.
// Expose-Headers is always written: a non-audio reply with an empty policy list gets
// "Access-Control-Expose-Headers: " followed by CRLF.
std::string buildCorsHeaders(const CustomHeaderPolicy& policy, std::string_view origin,
                             bool audioReply) {
    std::string out;
    if (policy.originAllowed) {
        out += "Access-Control-Allow-Origin: ";
        out += origin;
        out += "\r\n";
    }
    out += "Access-Control-Expose-Headers: ";
    if (audioReply) {
        out += kAudioExposeList;
        // The separator is added only when policy names follow, so the list never ends in a comma.
        if (!policy.exposeHeaders.empty()) {
            out += ", ";
        }
    }
    out += policy.exposeHeaders;
    out += "\r\n";
    return out;
}

void buildResponseHead(std::string& out, const ResponseHead& head, std::string_view body,
                       const ResponseHeadContext& context) {
    const std::vector<std::string>& extraHeaders = head.extraHeaders;
    const bool headersOnly = head.headersOnly;
    const int cacheSeconds = head.cacheSeconds;
    std::string extraBlock;
    // Joins the lines with CRLF and ends the block with one more, so the lines must come without
    // their own CRLF. For example, {"A: 1","B: 2"} gives "A: 1\r\nB: 2\r\n", and an empty vector
    // gives an empty block.
    for (size_t i = 0; i < extraHeaders.size(); ++i) {
        if (i > 0) {
            extraBlock += "\r\n";
        }
        extraBlock += extraHeaders[i];
    }
    if (!extraHeaders.empty()) {
        extraBlock += "\r\n";
    }
    // A case-sensitive search over the whole block, values included.
    bool audioReply = extraBlock.find("icy-") != std::string::npos;
    static const CustomHeaderPolicy defaultPolicy;
    // Without a policy from the caller, a default-constructed one is used; it is built once and
    // shared.
    const CustomHeaderPolicy& policy = context.policy ? *context.policy : defaultPolicy;

    // One date text serves both Date and Expires, so the two always agree.
    std::string date = formatHTTPDate();
    out.clear();
    out.reserve(384 + extraBlock.size() + policy.headerBlock.size() +
                (headersOnly ? 0 : body.size()));
    fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\nServer: zorvikstreamingserver\r\n",
                   head.status, head.reason);
    out += head.contentTypeLine;
    // Only headersOnly drops Content-Length. A HEAD reply keeps the body's length.
    if (!headersOnly) {
        fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body.size());
    }
    out += policy.headerBlock;
    out += extraBlock;
    if (head.cacheFieldsGiven) {
        // Nothing of ours beside what the extra lines say.
    } else if (cacheSeconds == 0) {
        out += "Cache-Control: max-age=0, no-cache, no-store\r\n";
    } else if (cacheSeconds > 0) {
        fmt::format_to(std::back_inserter(out), "Cache-Control: max-age={}\r\n", cacheSeconds);
    }
    if (cacheSeconds <= 0 && !head.cacheFieldsGiven) {
        fmt::format_to(std::back_inserter(out), "Date: {}\r\nExpires: {}\r\nPragma: no-cache\r\n",
                       date, date);
    } else {
        fmt::format_to(std::back_inserter(out), "Date: {}\r\n", date);
    }
    out += buildCorsHeaders(policy, context.origin, audioReply);
    // A reply that says itself what becomes of the connection (a listener's head) gets no
    // second Connection field, which a client could read either way.
    const bool connectionGiven =
        std::any_of(extraHeaders.begin(), extraHeaders.end(), [](const std::string& line) {
            // A line matches when its text before the first colon, trimmed, equals "connection" in
            // any case; a line without a colon never matches.
            const size_t colon = line.find(':');
            return colon != std::string::npos &&
                   boost::iequals(trimWhitespace(std::string_view(line).substr(0, colon)),
                                  "connection");
        });
    if (!connectionGiven) {
        out += "Connection: ";
        out += context.keepAlive ? "Keep-Alive" : "close";
        out += "\r\n";
    }
    out += "\r\n";
    // A HEAD reply ends after the blank line, though its Content-Length still gives the body's
    // size.
    if (!headersOnly && !context.headRequest) {
        out += body;
    }
}
