#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// How many empty lines before a request line are passed over. A client may send a stray line
// end after a request's body (older browsers after a POST, some scripts) and then its next
// request on the same connection; a line that is still empty after these is no request line.
inline constexpr std::size_t kIgnoredEmptyLines = 4;

// The empty lines ("\r\n" or "\n") at the start of `buffer`, at most `most` of them: how many,
// and how many bytes they take. A line end that has not fully arrived ("\r" at the end) is not
// one yet.
struct EmptyLines {
    std::size_t lines = 0;
    std::size_t bytes = 0;
};
EmptyLines leadingEmptyLines(std::string_view buffer, std::size_t most);

// Length of the header block at the start of `buffer` (what follows the request line), through
// its blank line; npos while it is incomplete. The request line's own "\n" comes just before
// the block, so a blank line at the very start (a request without header fields) ends it at
// once.
std::size_t findHeaderBlockEnd(std::string_view buffer);

// How the body of a request is delimited.
enum class BodyFraming : int {
    None = 0,           // no body
    ContentLength = 1,  // `length` bytes
    Chunked = 2,        // "Transfer-Encoding: chunked"
    // The header block can be read in more than one way. A proxy in front of us may read it
    // another way and take bytes that we take as the next request for this one's body (or the
    // other way round), so the request is refused and its connection closed.
    Ambiguous = 3,
    // A transfer coding other than "chunked", which the server does not implement: the body
    // cannot be read, so the request is refused (501) and its connection closed.
    UnsupportedCoding = 4,
};

// The length of a request body whose Content-Length is too large to count: larger than any
// body the server takes or drops, it is refused (413) before any handler sees the request.
constexpr uint64_t kUncountableBodyLength = UINT64_MAX;

struct RequestFraming {
    BodyFraming kind = BodyFraming::None;
    uint64_t length = 0;  // ContentLength only; kUncountableBodyLength when too large to count
};

// Reads the framing of a request from its header block as it arrived (the lines after the
// request line, through the blank line). Ambiguous are: Content-Length together with
// Transfer-Encoding; Content-Length lines whose values differ, or a value that is not a
// decimal number (a list included); Transfer-Encoding codings where "chunked" comes more than
// once or not last, an element that is no coding (not a token), or a Transfer-Encoding line
// that names no coding at all (empty, or commas only); a field name that is no token (white
// space before its colon or inside it, a separator such as '"', '(', '@', '/' or '[', a byte
// above ASCII, or no name); a line that begins with whitespace (a folded line); a control
// character other than HTAB anywhere in a line (a CR that does not end it, NUL, VT, FF...).
// Empty elements of the coding list are none ("chunked," and ", chunked" are chunked). Codings
// that are otherwise well formed but name one other than "chunked" ("gzip, chunked",
// "identity") are UnsupportedCoding.
RequestFraming readRequestFraming(std::string_view headerBlock);

// The three words of a request line: method, target and version.
struct RequestLineWords {
    std::string_view method;
    std::string_view target;
    std::string_view version;
};
// Splits a request line (its line end included or not) into its words, at runs of spaces, with
// white space before the line end passed over. nullopt when the line is no request line: not
// three words (a line without a version, whose request would be served as another path, a
// target with a space in it, a missing target), or a target with a control character. The
// version is checked by readRequestProtocol, the target's form by isTargetFormOf.
std::optional<RequestLineWords> splitRequestLine(std::string_view line);

// Whether a request target has a form its method may use: a path ("/..."), an absolute http or
// https URL, "*" for OPTIONS, an authority for CONNECT. Another is no request line of HTTP/1.x.
bool isTargetFormOf(std::string_view method, std::string_view target);

// What a request line says about the protocol its request speaks.
enum class RequestProtocol : int {
    HTTP10 = 0,  // HTTP/1.0
    HTTP11 = 1,  // HTTP/1.1, or a later 1.x
    // Another major version (HTTP/2.0, HTTP/3.0, HTTP/0.9): its requests are not read as ours
    // (505).
    Unsupported = 2,
    // No request line (400): not three words (splitRequestLine), a target of no form its
    // method may use, the method no token (a lone line end, binary bytes), or the version not
    // "HTTP/" DIGIT "." DIGIT.
    Malformed = 3,
};

// The protocol of a request line from its method and its version word, which is "HTTP/", a
// digit, "." and a digit exactly (case-sensitive, as the method is): "HTTP/1.2" is a 1.x above
// 1.1, "HTTP/2.0" another major version, "HTTP/2", "HTTP/01.1" or "HTTP/1.10" no version.
RequestProtocol readRequestProtocol(std::string_view method, std::string_view version);

// A request target in absolute form ("http://host:port/path?query"), as a client talking to a
// proxy sends it: the authority stands in for the Host field and the rest ("/path?query";
// "/" when there is neither path nor query, "?query" when there is only a query) is the
// target. nullopt for any other form, and for schemes other than http and https (in any case).
struct AbsoluteTarget {
    std::string_view authority;
    std::string_view rest;
};
std::optional<AbsoluteTarget> splitAbsoluteTarget(std::string_view target);

// Whether a request head names its host as HTTP asks: at most one Host field (a second one
// could name another virtual host than the first to whoever reads it), one in every HTTP/1.1
// request, and that one a host with an optional port. An absolute target's authority replaces
// the field's value (the field must still be there in HTTP/1.1, and name a host when it is).
enum class HostRule : int {
    Valid = 0,
    Missing = 1,   // an HTTP/1.1 request without Host
    Repeated = 2,  // more than one Host line
    Invalid = 3,   // the value (or the absolute target's authority) is no host
};
HostRule checkHostRule(std::string_view headerBlock, RequestProtocol protocol,
                       std::optional<std::string_view> absoluteAuthority);

// Whether a request's Connection fields (their values joined, as several fields are one list)
// ask to keep the connection: "keep-alive" among the tokens, in any case, and no "close".
// Empty list elements are none.
bool asksToKeepAlive(std::string_view connectionTokens);

// Whether a request's client says it sends nothing after it (RFC 9112 section 9.6): "close"
// among its Connection tokens, or an HTTP/1.0 request that does not ask to keep the connection.
bool clientEndsAfterRequest(std::string_view connectionTokens, RequestProtocol protocol);

// Whether a request's Expect fields (their values joined, as several fields are one list) ask
// for a 100 Continue before the body: "100-continue" among the expectations, in any case.
// Empty list elements are none ("100-continue," asks).
bool expectsContinue(std::string_view expectations);
