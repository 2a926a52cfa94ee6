#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/HeaderMap.h"

// How a URL-authentication service's reply is read: which of its fields instruct the server,
// and whether it admits the client.

// Fields only a webhook reply may set in a request: the request reader drops a client's own
// copies, the webhook's reply puts its values in.
inline constexpr std::array<const char*, 7> kInstructionHeaders = {
    "preroll",
    "postroll",
    "icecast-auth-redirect",
    "icecast-auth-timelimit",
    "icecast-resp-status",
    "icecast-resp-reason",
    "icecast-www-authenticate",
};

// The reply line that admits: the configured one in lower case, "icecast-auth-user: 1" when
// none is configured.
std::string expectedAuthLine(std::string_view configured);

// True when the reply admits: its header block, lower-cased, holds the expected line, or else
// its body holds it as written. The status code plays no part.
bool urlAuthReplyAdmits(std::string_view expectedLine, std::string_view headerBlock,
                        std::string_view body);

// Copies the instruction fields that the reply's header fields carry into the request's
// fields, replacing what was there.
void copyInstructionHeaders(const HeaderMap& reply, HeaderMap& request);

// The custom status of a refusal ("icecast-resp-status"): only plain decimal digits naming a
// status from 100 to 599 count; anything else is no status.
std::optional<int> customRefusalStatus(std::string_view text);

// Whether a refused listener may be redirected to the webhook's "icecast-auth-redirect": an
// absolute "http" or "https" URL (scheme in any case) with a host, or a relative reference;
// nothing with another scheme, white space or control bytes, or that does not parse.
bool isAllowedAuthRedirect(std::string_view target);
