#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/HeaderMap.h"

// Where the body of a response ends.
enum class ResponseBodyEnd : int {
    AtClose = 0,      // neither a length nor chunks: when the server closes the connection
    AtLength = 1,     // after `length` bytes
    AtLastChunk = 2,  // after the last chunk and its trailer ("Transfer-Encoding: chunked")
    // The head can be read in more than one way (Content-Length with Transfer-Encoding, lengths
    // that differ or do not parse, chunks applied twice): whatever we took for the body, a proxy
    // between us and the server may have taken something else, so the response is refused.
    Refused = 3,
};

struct ResponseFraming {
    ResponseBodyEnd end = ResponseBodyEnd::AtClose;
    uint64_t length = 0;  // AtLength only
};

// Reads the framing of a response that has a body (a 200 to a GET) from its header block as it
// arrived, with the fields parsed out of it. Content-Length may come as a list or on several
// lines when every value is the same; a length too large to count leaves the end to the close
// of the connection, as no body of that length ends before it. A transfer coding list that does
// not end in "chunked" leaves the end to the close of the connection; its empty elements are
// none ("chunked," ends in "chunked").
ResponseFraming readResponseFraming(std::string_view headerBlock, const HeaderMap& fields);
