#include <gtest/gtest.h>

#include <string>

#include "frontend/RequestFraming.h"

namespace {

struct FramingCase {
    std::string block;
    BodyFraming kind;
    uint64_t length = 0;
};

}  // namespace

TEST(RequestFraming, HeaderBlocksAndTheirBodies) {
    const FramingCase cases[] = {
        // Plain requests.
        {"\r\n", BodyFraming::None},
        {"\n", BodyFraming::None},
        {"Host: a\r\nConnection: keep-alive\r\n\r\n", BodyFraming::None},
        {"Content-Length: 12\r\n\r\n", BodyFraming::ContentLength, 12},
        {"content-LENGTH:\t0 \r\n\r\n", BodyFraming::ContentLength, 0},
        {"Content-Length: 999999999999999999\n\n", BodyFraming::ContentLength,
         999999999999999999ULL},
        // The same length twice (also written differently) is one length.
        {"Content-Length: 5\r\nContent-Length: 005\r\n\r\n", BodyFraming::ContentLength, 5},
        {"Transfer-Encoding: chunked\r\n\r\n", BodyFraming::Chunked},
        {"Transfer-Encoding:  Chunked \r\n\r\n", BodyFraming::Chunked},
        // Lines without a colon are no fields; lines after the blank line are not looked at.
        {"no colon here\r\n\r\n", BodyFraming::None},
        {"\r\nContent-Length : 1\r\n", BodyFraming::None},
        // Both framings.
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", BodyFraming::Ambiguous},
        // Lengths that disagree or cannot be read.
        {"Content-Length: 0\r\nContent-Length: 5\r\n\r\n", BodyFraming::Ambiguous},
        {"Content-Length: 5, 5\r\n\r\n", BodyFraming::Ambiguous},
        {"Content-Length: -1\r\n\r\n", BodyFraming::Ambiguous},
        {"Content-Length: +5\r\n\r\n", BodyFraming::Ambiguous},
        {"Content-Length: 1x\r\n\r\n", BodyFraming::Ambiguous},
        {"Content-Length:\r\n\r\n", BodyFraming::Ambiguous},
        {"Content-Length: 1000000000000000000\r\n\r\n", BodyFraming::Ambiguous},
        // Codings other than one "chunked".
        {"Transfer-Encoding: gzip, chunked\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         BodyFraming::Ambiguous},
        {"Transfer-Encoding: chunked,\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding: identity\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding: xchunked\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding:\r\n\r\n", BodyFraming::Ambiguous},
        // Whitespace before a colon, on any field.
        {"Content-Length : 5\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding\t: chunked\r\n\r\n", BodyFraming::Ambiguous},
        {"Host : a\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding\f: chunked\r\n\r\n", BodyFraming::Ambiguous},
        {"\vContent-Length: 5\r\n\r\n", BodyFraming::Ambiguous},
        // Folded lines, and whitespace before the first field.
        {"Content-Length:\r\n 5\r\n\r\n", BodyFraming::Ambiguous},
        {"X-Note: a\r\n\tb\r\n\r\n", BodyFraming::Ambiguous},
        {" Host: a\r\n\r\n", BodyFraming::Ambiguous},
        // A CR that does not end a line.
        {"X-Note: a\rContent-Length: 5\r\n\r\n", BodyFraming::Ambiguous},
        {"X-Note: a\r\r\n\r\n", BodyFraming::Ambiguous},
    };
    for (const FramingCase& c : cases) {
        RequestFraming framing = readRequestFraming(c.block);
        EXPECT_EQ(framing.kind, c.kind) << c.block;
        EXPECT_EQ(framing.length, c.length) << c.block;
    }
}
