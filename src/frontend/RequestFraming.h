#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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
};

struct RequestFraming {
    BodyFraming kind = BodyFraming::None;
    uint64_t length = 0;  // ContentLength only
};

// Reads the framing of a request from its header block as it arrived (the lines after the
// request line, through the blank line). Ambiguous are: Content-Length together with
// Transfer-Encoding; Content-Length lines whose values differ, or a value that is not a
// decimal number of at most 18 digits (a list included); a Transfer-Encoding that is anything
// but one "chunked"; whitespace around a field name (before its colon); a line that begins with
// whitespace (a folded line); a CR that does not end a line.
RequestFraming readRequestFraming(std::string_view headerBlock);
