#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/HeaderMap.h"

// Header fields as requests and responses carry them, whichever side of a connection reads
// them: the server's request reader and the client's response reader share one parser.

// Adds the "name: value" lines of a header block to the map: names lower-cased and trimmed,
// values trimmed, a later duplicate replaces an earlier one; lines without ":" are skipped, and
// so are lines whose name is no token (white space or a separator inside it, a byte above
// ASCII, no name at all): a field has a token for its name, and such a line is taken for one
// field by one reader and for another, or none, by the next. The request reader refuses a
// request with such a line (readRequestFraming); an upstream's response is still read, and
// the line is neither looked at nor passed on. The functions below read the fields the same
// way.
void parseHeaderBlock(std::string_view block, HeaderMap& headers);
// The values of every field of that lower-case name in a header block, in order, joined with
// ", ": a list field sent more than once reads as one list. Empty when there is none.
std::string joinedFieldValues(std::string_view block, std::string_view name);

// The value of each line of a header block that carries a field of that lower-case name, in
// order, trimmed (views into the block).
std::vector<std::string_view> fieldLineValues(std::string_view block, std::string_view name);

// The elements of a list field's value (several lines of the field joined with ", " are one
// list), trimmed, in order (views into the value). Empty elements ("a, , b", a comma at either
// end) are no elements: senders leave them, and a recipient ignores them (RFC 9110 section
// 5.6.1).
std::vector<std::string_view> listElements(std::string_view value);

// One or more token characters (RFC 9110 section 5.6.2): what a field name, a method or a
// transfer coding's name is made of.
bool isToken(std::string_view text);

// The value of a field, or `fallback` when the map has none; the result refers into the map or
// to `fallback`, so a temporary fallback is refused.
const std::string& headerOr(const HeaderMap& fields, const std::string& name,
                            const std::string& fallback);
const std::string& headerOr(const HeaderMap& fields, const std::string& name,
                            std::string&& fallback) = delete;
// The value of a field, or an empty string when the map has none.
const std::string& headerOrEmpty(const HeaderMap& fields, const std::string& name);

// Whether a field describes one connection rather than the message (Connection, Keep-Alive,
// TE, Trailer, Transfer-Encoding, Upgrade and the Proxy- ones), in any case: whoever passes a
// message on drops these, or it would misframe the message or hand one hop's credentials to
// the next.
bool isHopByHopField(std::string_view name);
// The field names, lower-cased, that the message's own Connection fields declare
// connection-specific as well.
std::vector<std::string> connectionFieldTokens(const HeaderMap& fields);

// The host of an authority as a Host field or an absolute URL carries it ("host", "host:port",
// "[v6]:port"): the text before the port, an IPv6 literal with its brackets. nullopt when the
// text is no host with an optional decimal port (a character a host name cannot hold, a
// bracket left open, user information); an empty host is one.
std::optional<std::string_view> hostOfAuthority(std::string_view authority);

// The name of the virtual host that a Host field (or an absolute target's authority, or a TLS
// server name) asks for: its host without the port and without the dot that ends a fully
// qualified name ("Radio.Example.:8000" asks for "Radio.Example"), a view into `authority`;
// virtual hosts are looked up without regard to case (HostNameLess). nullopt when the text is
// no host (hostOfAuthority).
std::optional<std::string_view> virtualHostName(std::string_view authority);

// Orders host names without regard to case, as DNS names compare; takes string views.
struct HostNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// What one Content-Length value says.
enum class ContentLengthKind : int {
    Valid = 0,     // a length, in `length`
    Invalid = 1,   // no length: empty, a sign, a list, anything but decimal digits
    TooLarge = 2,  // decimal digits whose number does not fit in 64 bits
};
struct ContentLength {
    ContentLengthKind kind = ContentLengthKind::Invalid;
    uint64_t length = 0;  // Valid only
    // TooLarge only: the digits without their leading zeros (a view into the value), so that
    // two such lengths can still be told apart.
    std::string_view digits;

    // A length above `limit`: a Valid one larger, or one too large to count.
    bool exceeds(uint64_t limit) const {
        return kind == ContentLengthKind::TooLarge ||
               (kind == ContentLengthKind::Valid && length > limit);
    }
    bool operator==(const ContentLength&) const = default;
};
// One Content-Length value: one or more decimal digits and nothing else (a list is not one
// value), leading zeros included, as many as the sender writes.
ContentLength parseContentLengthValue(std::string_view value);

// Trims spaces and tabs (and line ends) at both ends; no other byte counts as white space.
std::string_view trimWhitespace(std::string_view text);
// A byte that no field line holds: a control character other than HTAB (CR and LF among
// them), or DEL. Readers disagree on them (a bare CR ends a line for some, NUL ends a value
// for others, VT and FF are white space to yet others), so a request head or a chunked body
// carrying one is refused.
bool isForbiddenFieldByte(char c);
std::string toLowerASCII(std::string_view text);
