#pragma once

#include <string>
#include <string_view>

#include "foundation/HeaderMap.h"

// Helpers of the metadata update's forwarding to a mount's origin server.

// The mount as it is appended to the discovery URL: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") and the "/" separators percent-encoded, so that the
// mount can add path segments but never a query, a fragment or an escape of its own.
std::string encodeMountForURL(std::string_view mount);

// The origin from the discovery reply's header block: the rest of the first line that begins
// with "Location: ". False when no line does.
bool findOriginLocation(std::string_view headerBlock, std::string& origin);

// The origin's "/admin/metadata" URL: scheme, host and port of the origin URL (its own path
// and query are dropped; a missing port stays empty).
std::string originMetadataURL(const std::string& originURL);

// The client's header fields that go on to the origin: all but Host, the hop-by-hop fields
// and any field that the client's Connection header names.
HeaderMap headersForOrigin(const HeaderMap& clientHeaders);

// The status code of a relayed reply: the text between the first two spaces of the status
// line ("HTTP..." ending in CR LF). Returns false when the line is not of that form (nothing
// to read); otherwise sets `valid` to whether the code converts to an integer (`status`).
bool readRelayedStatus(std::string_view headerBlock, bool& valid, int& status);

// The reply text passed to the client: header block, blank line, body. The body arrives
// de-chunked, so a Transfer-Encoding field is left out (the connection's end frames it).
std::string relayedResponseText(std::string_view headerBlock, std::string_view body);
