/*
 * Stateless string helpers used when a metadata update is forwarded. One encodes the mount for the
 * discovery URL, and another takes the origin from the discovery reply's Location line. Others
 * build the origin's metadata URL and filter the client's header fields. The last two read the
 * status of the origin's reply and rebuild its text for the client. Header blocks are walked line
 * by line through forEachLine, whose visitor stops the walk by returning true.
 */
#include "admin/MetadataForwarding.h"

#include <algorithm>
#include <charconv>

#include "client/RequestFields.h"
#include "foundation/HeaderFields.h"
#include "foundation/URI.h"

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Fields never passed on: those of one connection, and the Host and framing that the
// forwarding request writes itself.
bool isHopByHop(std::string_view name) {
    // The names are compared exactly as written, so they match only lowercase field names.
    return isHopByHopField(name) || name == "host" || name == "content-length" || name == "expect";
}

// The lines of a header block, split at CR, LF or CR LF.
template <class Visit>
void forEachLine(std::string_view block, Visit&& visit) {
    size_t start = 0;
    // The <= lets a trailing empty line be visited: "A\r\n" visits "A", then "".
    while (start <= block.size()) {
        size_t end = block.find_first_of("\r\n", start);
        std::string_view line = block.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (visit(line)) {
            return;
        }
        if (end == std::string_view::npos) {
            return;
        }
        start = end + 1;
        // A CR followed by an LF counts as one break, while a lone CR or LF each end a line:
        // "A\r\rB" visits "A", "", "B".
        if (block[end] == '\r' && start < block.size() && block[start] == '\n') {
            ++start;
        }
    }
}

}  // namespace

std::string encodeMountForURL(std::string_view mount) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(mount.size() * 3);
    for (unsigned char c : mount) {
        // Slashes stay literal so the mount's segments remain path segments: "/a b" becomes
        // "/a%20b".
        if (isUnreserved(c) || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high nibble comes first, then the low one: a space (0x20) becomes "%20".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
    return out;
}

bool findOriginLocation(std::string_view headerBlock, std::string& origin) {
    static constexpr std::string_view kPrefix = "Location: ";
    bool found = false;
    forEachLine(headerBlock, [&](std::string_view line) {
        // The match is case-sensitive and needs exactly one space, so "location: x" is not found;
        // the value is kept as it is, including any trailing spaces.
        if (line.substr(0, kPrefix.size()) == kPrefix) {
            origin.assign(line.substr(kPrefix.size()));
            found = true;
        }
        // Returning found ends the walk at the first match, so a later Location line cannot
        // overwrite it.
        return found;
    });
    return found;
}

std::string originMetadataURL(const std::string& originURL) {
    URI uri(originURL);
    return uri.scheme() + "://" + authorityHost(uri.host()) + ":" + uri.port() + "/admin/metadata";
}

HeaderMap headersForOrigin(const HeaderMap& clientHeaders) {
    // Fields that the client's Connection header names are hop-by-hop as well.
    const std::vector<std::string> named = connectionFieldTokens(clientHeaders);
    HeaderMap out;
    for (const auto& [name, value] : clientHeaders) {
        // Tokens named by the Connection header are matched as exact strings against the field
        // names.
        if (isHopByHop(name) || std::find(named.begin(), named.end(), name) != named.end()) {
            continue;
        }
        out.emplace(name, value);
    }
    return out;
}

bool readRelayedStatus(std::string_view headerBlock, bool& valid, int& status) {
    size_t eol = headerBlock.find("\r\n");
    // The block needs a CR LF and an "HTTP" prefix; otherwise there is no status line to read.
    if (eol == std::string_view::npos || headerBlock.substr(0, 4) != "HTTP") {
        return false;
    }
    std::string_view line = headerBlock.substr(0, eol);
    size_t first = line.find(' ');
    if (first == std::string_view::npos) {
        return false;
    }
    size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return false;
    }
    std::string_view code = line.substr(first + 1, second - first - 1);
    // For "HTTP/1.1 200 OK" the code is "200". "HTTP/1.1 200" with no reason phrase has no second
    // space, so the function has already returned false.
    for (char c : code) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    int value = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    // Two adjacent spaces give an empty code, and an overflowing run of digits makes from_chars
    // fail; both return true with valid false and leave status untouched.
    valid = !code.empty() && ec == std::errc() && end == code.data() + code.size();
    if (valid) {
        status = value;
    }
    return true;
}

std::string relayedResponseText(std::string_view headerBlock, std::string_view body) {
    std::string out;
    out.reserve(headerBlock.size() + 4 + body.size());
    bool firstLine = true;
    forEachLine(headerBlock, [&](std::string_view line) {
        // Everything before the first colon, lowered; a line without a colon is lowered whole.
        std::string lowered = toLowerASCII(line.substr(0, line.find(':')));
        // The status line is never dropped, and returning false keeps the walk going, so only the
        // Transfer-Encoding line itself is left out.
        if (!firstLine && lowered == "transfer-encoding") {
            return false;
        }
        if (!firstLine) {
            out += "\r\n";
        }
        out += line;
        firstLine = false;
        return false;
    });
    // The kept lines are rejoined with CR LF between them, then the blank line and the body are
    // appended.
    out += "\r\n\r\n";
    out += body;
    return out;
}
