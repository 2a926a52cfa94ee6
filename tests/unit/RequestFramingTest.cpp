#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "frontend/RequestFraming.h"

using namespace std::string_literals;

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
        // Any number of digits, leading zeros included.
        {"Content-Length: 0000000000000000005\r\n\r\n", BodyFraming::ContentLength, 5},
        {"Content-Length: 1000000000000000000\r\n\r\n", BodyFraming::ContentLength,
         1000000000000000000ULL},
        {"Content-Length: 18446744073709551614\r\n\r\n", BodyFraming::ContentLength,
         18446744073709551614ULL},
        // Too large to count: larger than any body we take.
        {"Content-Length: 18446744073709551616\r\n\r\n", BodyFraming::ContentLength, UINT64_MAX},
        {"Content-Length: 99999999999999999999\r\nContent-Length: 0099999999999999999999\r\n\r\n",
         BodyFraming::ContentLength, UINT64_MAX},
        {"Content-Length: 99999999999999999999\r\nContent-Length: 99999999999999999998\r\n\r\n",
         BodyFraming::Ambiguous},
        {"Content-Length: 5\r\nContent-Length: 99999999999999999999\r\n\r\n",
         BodyFraming::Ambiguous},
        {"Content-Length: 99999999999999999999\r\nTransfer-Encoding: chunked\r\n\r\n",
         BodyFraming::Ambiguous},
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
        {"Content-Length: 1x000000000000000000000\r\n\r\n", BodyFraming::Ambiguous},
        // Chunked more than once or not last, and lists that name no coding.
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         BodyFraming::Ambiguous},
        {"Transfer-Encoding: chunked, gzip\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding: gz(ip, chunked\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding: chunked, , chunked\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding: chunked,\r\nContent-Length: 5\r\n\r\n", BodyFraming::Ambiguous},
        // A line that names no coding at all: readers that take one line of several disagree.
        {"Transfer-Encoding:\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding: ,\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding: , \t,\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: ,\r\n\r\n", BodyFraming::Ambiguous},
        // Empty list elements are no elements: the list still ends in chunked.
        {"Transfer-Encoding: chunked,\r\n\r\n", BodyFraming::Chunked},
        {"Transfer-Encoding: , chunked\r\n\r\n", BodyFraming::Chunked},
        {"Transfer-Encoding: chunked , ,\r\n\r\n", BodyFraming::Chunked},
        {"Transfer-Encoding: ,,\tChunked\t,,\r\n\r\n", BodyFraming::Chunked},
        {"Transfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n", BodyFraming::Ambiguous},
        // Codings the server does not implement (501).
        {"Transfer-Encoding: gzip, chunked\r\n\r\n", BodyFraming::UnsupportedCoding},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         BodyFraming::UnsupportedCoding},
        {"Transfer-Encoding: identity\r\n\r\n", BodyFraming::UnsupportedCoding},
        {"Transfer-Encoding: xchunked\r\n\r\n", BodyFraming::UnsupportedCoding},
        {"Transfer-Encoding: GZIP\r\n\r\n", BodyFraming::UnsupportedCoding},
        {"Transfer-Encoding: chunked;ext=1\r\n\r\n", BodyFraming::UnsupportedCoding},
        {"Transfer-Encoding: gzip, , chunked,\r\n\r\n", BodyFraming::UnsupportedCoding},
        {"Transfer-Encoding: gzip,\r\nTransfer-Encoding: chunked\r\n\r\n",
         BodyFraming::UnsupportedCoding},
        // Whitespace before a colon, on any field.
        {"Content-Length : 5\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding\t: chunked\r\n\r\n", BodyFraming::Ambiguous},
        {"Host : a\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding\f: chunked\r\n\r\n", BodyFraming::Ambiguous},
        {"\vContent-Length: 5\r\n\r\n", BodyFraming::Ambiguous},
        // A field name is a token: any other byte in it (white space, a separator, a byte
        // above ASCII), or no name at all, and readers part ways on which field it is.
        {"Content Length: 5\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding\tx: chunked\r\n\r\n", BodyFraming::Ambiguous},
        {"X A: b\r\n\r\n", BodyFraming::Ambiguous},
        {"X\"A: b\r\n\r\n", BodyFraming::Ambiguous},
        {"X(A): b\r\n\r\n", BodyFraming::Ambiguous},
        {"X,A: b\r\n\r\n", BodyFraming::Ambiguous},
        {"X/A: b\r\n\r\n", BodyFraming::Ambiguous},
        {"X;A: b\r\n\r\n", BodyFraming::Ambiguous},
        {"X<A>: b\r\n\r\n", BodyFraming::Ambiguous},
        {"X=A: b\r\n\r\n", BodyFraming::Ambiguous},
        {"X?A: b\r\n\r\n", BodyFraming::Ambiguous},
        {"X@A: b\r\n\r\n", BodyFraming::Ambiguous},
        {"X[A]: b\r\n\r\n", BodyFraming::Ambiguous},
        {"X\\A: b\r\n\r\n", BodyFraming::Ambiguous},
        {"X{A}: b\r\n\r\n", BodyFraming::Ambiguous},
        {"Bj\xc3\xb6rk: b\r\n\r\n", BodyFraming::Ambiguous},
        {"X-\x80: b\r\n\r\n", BodyFraming::Ambiguous},
        {"X-\xff: b\r\n\r\n", BodyFraming::Ambiguous},
        {": b\r\n\r\n", BodyFraming::Ambiguous},
        {"Host: a\r\n: chunked\r\n\r\n", BodyFraming::Ambiguous},
        // Every token character, and a colon in the value.
        {"!#$%&'*+-.^_`|~09azAZ: a:b\r\nX-A: \"(@)\"\r\n\r\n", BodyFraming::None},
        // Folded lines, and whitespace before the first field.
        {"Content-Length:\r\n 5\r\n\r\n", BodyFraming::Ambiguous},
        {"X-Note: a\r\n\tb\r\n\r\n", BodyFraming::Ambiguous},
        {" Host: a\r\n\r\n", BodyFraming::Ambiguous},
        // A CR that does not end a line.
        {"X-Note: a\rContent-Length: 5\r\n\r\n", BodyFraming::Ambiguous},
        {"X-Note: a\r\r\n\r\n", BodyFraming::Ambiguous},
        // Optional white space is spaces and tabs only; no other control byte is white space,
        // or belongs in a field line at all.
        {"Content-Length: \v5\r\n\r\n", BodyFraming::Ambiguous},
        {"Content-Length: 5\f\r\n\r\n", BodyFraming::Ambiguous},
        {"Transfer-Encoding: \fchunked\r\n\r\n", BodyFraming::Ambiguous},
        {"X-Note: a\0b\r\nContent-Length: 5\r\n\r\n"s, BodyFraming::Ambiguous},
        {"X-Note:\0\r\n\r\n"s, BodyFraming::Ambiguous},
        {"X-Note: a\x01\r\n\r\n", BodyFraming::Ambiguous},
        {"X-Note: a\x1b[0m\r\n\r\n", BodyFraming::Ambiguous},
        {"X-Note: a\x7f\r\n\r\n", BodyFraming::Ambiguous},
        {"no colon\x01\r\n\r\n", BodyFraming::Ambiguous},
        {"X-\x02Note: a\r\n\r\n", BodyFraming::Ambiguous},
        // HTAB is white space, and bytes above ASCII are text.
        {"Content-Length:\t5 \t\r\n\r\n", BodyFraming::ContentLength, 5},
        {"X-Note: a\tb\r\nX-Name: Bj\xc3\xb6rk \xff\r\n\r\n", BodyFraming::None},
    };
    for (const FramingCase& c : cases) {
        RequestFraming framing = readRequestFraming(c.block);
        EXPECT_EQ(framing.kind, c.kind) << c.block;
        EXPECT_EQ(framing.length, c.length) << c.block;
    }
}

// The empty lines a request line may follow: whole ones only, up to the number asked for.
TEST(RequestFraming, EmptyLinesBeforeARequestLine) {
    struct Case {
        std::string_view buffer;
        std::size_t most;
        std::size_t lines;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n", 4, 0, 0},
        {"\r\nGET / HTTP/1.1\r\n", 4, 1, 2},
        {"\n\r\n\nGET", 4, 3, 4},
        {"\r\n\r\n\r\n\r\n\r\n", 4, 4, 8},
        {"\r\n\r\n", 1, 1, 2},
        {"\r\n", 0, 0, 0},
        // A line end still arriving, and a CR that ends no line.
        {"\r\n\r", 4, 1, 2},
        {"\r\rGET", 4, 0, 0},
        {" \r\n", 4, 0, 0},
        {"", 4, 0, 0},
    };
    for (const Case& c : cases) {
        const EmptyLines empty = leadingEmptyLines(c.buffer, c.most);
        EXPECT_EQ(empty.lines, c.lines) << c.buffer;
        EXPECT_EQ(empty.bytes, c.bytes) << c.buffer;
    }
}

TEST(RequestFraming, ProtocolOfTheRequestLine) {
    using enum RequestProtocol;
    const std::tuple<std::string_view, std::string_view, RequestProtocol> cases[] = {
        {"GET", "HTTP/1.1", HTTP11},
        {"GET", "HTTP/1.0", HTTP10},
        {"SOURCE", "HTTP/1.0", HTTP10},
        {"BREW", "HTTP/1.1", HTTP11},  // an unknown method is still a request (501)
        {"GET", "HTTP/1.2", HTTP11},
        {"GET", "HTTP/1.9", HTTP11},
        // Another major version.
        {"GET", "HTTP/2.0", Unsupported},
        {"PRI", "HTTP/2.0", Unsupported},
        {"GET", "HTTP/3.0", Unsupported},
        {"GET", "HTTP/0.9", Unsupported},
        {"GET", "HTTP/9.9", Unsupported},
        // Not a request line: the version is one digit, ".", one digit.
        {"GET", "HTTP/1", Malformed},
        {"GET", "HTTP/01.1", Malformed},
        {"GET", "HTTP/1.10", Malformed},
        {"GET", "HTTP/1.00", Malformed},
        {"GET", "HTTP/1.1.1", Malformed},
        {"GET", "HTTP/2", Malformed},
        {"GET", "HTTP/3", Malformed},
        {"GET", "HTTP/11.1", Malformed},
        {"GET", "HTTP/1.1\v", Malformed},
        {"GET", "http/1.1", Malformed},
        {"GET", "HTTPS/1.1", Malformed},
        {"GET", "HTTP/", Malformed},
        {"GET", "HTTP/1.", Malformed},
        {"GET", "HTTP/1.1x", Malformed},
        {"GET", "HTTP/x.1", Malformed},
        {"GET", "ICY", Malformed},
        {"", "HTTP/1.1", Malformed},
        {"GET\r\n", "HTTP/1.1", Malformed},
        {"\x16\x03\x01", "HTTP/1.1", Malformed},
        {"G(T", "HTTP/1.1", Malformed},
    };
    for (const auto& [method, version, protocol] : cases) {
        EXPECT_EQ(readRequestProtocol(method, version), protocol) << method << " " << version;
    }
}

// A request line is three words; a line that is not is refused (400), never served as a path
// made of whatever it holds.
TEST(RequestFraming, WordsOfTheRequestLine) {
    using Words = std::optional<std::tuple<std::string_view, std::string_view, std::string_view>>;
    const std::pair<std::string_view, Words> cases[] = {
        {"GET /live HTTP/1.1\r\n", {{"GET", "/live", "HTTP/1.1"}}},
        {"GET /live HTTP/1.1\n", {{"GET", "/live", "HTTP/1.1"}}},
        {"GET /live HTTP/1.1", {{"GET", "/live", "HTTP/1.1"}}},
        {"GET  /live   HTTP/1.1 \r\n", {{"GET", "/live", "HTTP/1.1"}}},  // runs of spaces
        {"GET /a?b=c d HTTP/1.1\r\n", std::nullopt},                     // a space in the target
        {"GET http://radio.example/live HTTP/1.1\r\n",
         {{"GET", "http://radio.example/live", "HTTP/1.1"}}},
        {"OPTIONS * HTTP/1.1\r\n", {{"OPTIONS", "*", "HTTP/1.1"}}},
        {"CONNECT radio.example:443 HTTP/1.1\r\n", {{"CONNECT", "radio.example:443", "HTTP/1.1"}}},
        {"BREW /pot HTTP/1.1\r\n", {{"BREW", "/pot", "HTTP/1.1"}}},
        // No version: the request of another protocol.
        {"GET /status-json.xsl\r\n", std::nullopt},
        {"SOURCE /s3\r\n", std::nullopt},
        {"GET /live \r\n", std::nullopt},
        // No target, or nothing at all.
        {"GET HTTP/1.1\r\n", std::nullopt},
        {"GET\r\n", std::nullopt},
        {"\r\n", std::nullopt},
        {"", std::nullopt},
        {" GET / HTTP/1.1\r\n", std::nullopt},
        // More words.
        {"GET /live HTTP/1.1 x\r\n", std::nullopt},
        {"GET /a b HTTP/1.1\r\n", std::nullopt},
        // Control characters in the target.
        {"GET /a\tb HTTP/1.1\r\n", std::nullopt},
        {"GET /a\x01 HTTP/1.1\r\n", std::nullopt},
        {"GET /a\x7f HTTP/1.1\r\n", std::nullopt},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        const auto words = splitRequestLine(line);
        ASSERT_EQ(words.has_value(), expected.has_value());
        if (words) {
            EXPECT_EQ(words->method, std::get<0>(*expected));
            EXPECT_EQ(words->target, std::get<1>(*expected));
            EXPECT_EQ(words->version, std::get<2>(*expected));
        }
    }
}

TEST(RequestFraming, FormsOfTheTarget) {
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"GET", "/live", true},
        {"GET", "/", true},
        {"GET", "http://radio.example/live", true},
        {"POST", "HTTPS://radio.example", true},
        {"OPTIONS", "*", true},
        {"OPTIONS", "/live", true},
        {"CONNECT", "radio.example:443", true},
        {"GET", "live", false},
        {"GET", "", false},
        {"GET", "*", false},
        {"PRI", "*", false},
        {"OPTIONS", "*x", false},
        {"GET", "radio.example:443", false},
        {"GET", "ftp://radio.example/live", false},
        {"SOURCE", "live", false},
    };
    for (const auto& [method, target, allowed] : cases) {
        EXPECT_EQ(isTargetFormOf(method, target), allowed) << method << " " << target;
    }
}

TEST(RequestFraming, AbsoluteTargets) {
    const std::tuple<std::string_view, std::optional<std::pair<std::string_view, std::string_view>>>
        cases[] = {
            {"http://radio.example:8000/live?x=1", {{"radio.example:8000", "/live?x=1"}}},
            {"https://radio.example/live", {{"radio.example", "/live"}}},
            {"HTTP://Radio.Example/", {{"Radio.Example", "/"}}},
            {"http://radio.example", {{"radio.example", "/"}}},
            {"http://radio.example?x=1", {{"radio.example", "?x=1"}}},
            {"http://radio.example#top", {{"radio.example", "/"}}},
            {"http://[::1]:8000/a", {{"[::1]:8000", "/a"}}},
            {"http:///a", {{"", "/a"}}},
            {"/live", std::nullopt},
            {"/a?u=http://b/", std::nullopt},
            {"ftp://radio.example/a", std::nullopt},
            {"*", std::nullopt},
            {"radio.example:443", std::nullopt},  // authority form (CONNECT)
        };
    for (const auto& [target, expected] : cases) {
        SCOPED_TRACE(target);
        const auto split = splitAbsoluteTarget(target);
        ASSERT_EQ(split.has_value(), expected.has_value());
        if (split) {
            EXPECT_EQ(split->authority, expected->first);
            EXPECT_EQ(split->rest, expected->second);
        }
    }
}

TEST(RequestFraming, HostFieldRules) {
    using enum HostRule;
    using enum RequestProtocol;
    struct Case {
        std::string block;
        RequestProtocol protocol;
        std::optional<std::string_view> authority;
        HostRule rule;
    };
    const Case cases[] = {
        {"Host: radio.example\r\n\r\n", HTTP11, std::nullopt, Valid},
        {"host:radio.example:8443\r\n\r\n", HTTP11, std::nullopt, Valid},
        {"Host: [::1]:8000\r\n\r\n", HTTP11, std::nullopt, Valid},
        {"Host: [v1.x]\r\n\r\n", HTTP11, std::nullopt, Valid},
        {"Host: 127.0.0.1\r\n\r\n", HTTP11, std::nullopt, Valid},
        {"Host: xn--bcher-kva.example.\r\n\r\n", HTTP11, std::nullopt, Valid},
        {"Host: a%2Db\r\n\r\n", HTTP11, std::nullopt, Valid},
        {"Host: radio.example:\r\n\r\n", HTTP11, std::nullopt, Valid},  // an empty port
        {"Host:\r\n\r\n", HTTP11, std::nullopt, Valid},                 // an empty host
        {"X-Host: a\r\n\r\n", HTTP10, std::nullopt, Valid},
        {"\r\n", HTTP10, std::nullopt, Valid},
        // Missing in HTTP/1.1 only.
        {"\r\n", HTTP11, std::nullopt, Missing},
        {"X-Host: a\r\n\r\n", HTTP11, std::nullopt, Missing},
        {"\r\n", HTTP11, "radio.example", Missing},  // the field must be there all the same
        // More than one line, whatever the values and the version.
        {"Host: a\r\nHost: b\r\n\r\n", HTTP11, std::nullopt, Repeated},
        {"Host: a\r\nhost: a\r\n\r\n", HTTP10, std::nullopt, Repeated},
        {"Host: a\r\nHOST: a\r\n\r\n", HTTP11, "radio.example", Repeated},
        // No host.
        {"Host: a b\r\n\r\n", HTTP11, std::nullopt, Invalid},
        {"Host: a/b\r\n\r\n", HTTP11, std::nullopt, Invalid},
        {"Host: user@a\r\n\r\n", HTTP11, std::nullopt, Invalid},
        {"Host: a:80:80\r\n\r\n", HTTP11, std::nullopt, Invalid},
        {"Host: a:8x\r\n\r\n", HTTP10, std::nullopt, Invalid},
        {"Host: ::1\r\n\r\n", HTTP11, std::nullopt, Invalid},
        {"Host: [::1\r\n\r\n", HTTP11, std::nullopt, Invalid},
        {"Host: []\r\n\r\n", HTTP11, std::nullopt, Invalid},
        {"Host: [::1]x\r\n\r\n", HTTP11, std::nullopt, Invalid},
        {"Host: a%zz\r\n\r\n", HTTP11, std::nullopt, Invalid},
        {"Host: a,b\r\n\r\n", HTTP11, std::nullopt, Valid},  // a sub-delimiter is a host character
        // An absolute target's authority stands in for the value, which must still be a host.
        {"Host: a\r\n\r\n", HTTP11, "radio.example:80", Valid},
        {"Host: a b\r\n\r\n", HTTP11, "radio.example:80", Invalid},
        {"Host: user@a\r\n\r\n", HTTP10, "radio.example", Invalid},
        {"Host: a\r\n\r\n", HTTP11, "", Invalid},
        {"Host: a\r\n\r\n", HTTP11, "user@radio.example", Invalid},
        {"\r\n", HTTP10, "radio.example", Valid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkHostRule(c.block, c.protocol, c.authority), c.rule)
            << c.block << " " << c.authority.value_or("(no authority)");
    }
}

TEST(RequestFraming, ConnectionTokensAskToKeepAlive) {
    const std::pair<std::string_view, bool> cases[] = {
        {"keep-alive", true},
        {"Keep-Alive", true},
        {"TE, keep-alive", true},
        {"keep-alive , TE", true},
        {"TE,KEEP-ALIVE", true},
        {"upgrade, , keep-alive,", true},
        {",keep-alive", true},
        {"keep-alive,,", true},
        {"keep-alive, close,", false},
        {"", false},
        {"close", false},
        {"TE", false},
        {"keep-alive, close", false},  // close wins
        {"Close, Keep-Alive", false},
        {"keep-alives", false},
        {"keep alive", false},
        {"\"keep-alive\"", false},
    };
    for (const auto& [value, keep] : cases) {
        EXPECT_EQ(asksToKeepAlive(value), keep) << value;
    }
}

TEST(RequestFraming, AClientEndsAfterARequestThatAsksToCloseOrDoesNotAskToKeepOn10) {
    struct Case {
        std::string_view connection;
        RequestProtocol protocol;
        bool ends;
    };
    const Case cases[] = {
        {"close", RequestProtocol::HTTP11, true},
        {"TE, Close", RequestProtocol::HTTP11, true},
        {"keep-alive, close", RequestProtocol::HTTP11, true},
        {"", RequestProtocol::HTTP11, false},  // 1.1 keeps the connection unless told
        {"keep-alive", RequestProtocol::HTTP11, false},
        {"closed", RequestProtocol::HTTP11, false},
        // Empty list elements are none.
        {"close,", RequestProtocol::HTTP11, true},
        {", close", RequestProtocol::HTTP11, true},
        {"keep-alive,", RequestProtocol::HTTP10, false},
        {",", RequestProtocol::HTTP11, false},
        {"", RequestProtocol::HTTP10, true},  // 1.0 closes unless it asks to keep
        {"TE", RequestProtocol::HTTP10, true},
        {"Keep-Alive", RequestProtocol::HTTP10, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clientEndsAfterRequest(c.connection, c.protocol), c.ends)
            << c.connection << " " << static_cast<int>(c.protocol);
    }
}
