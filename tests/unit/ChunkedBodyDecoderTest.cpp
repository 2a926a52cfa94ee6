#include <gtest/gtest.h>

#include <string>

#include "foundation/ChunkedBodyDecoder.h"

namespace {
// Feeds the input in pieces of `step` bytes and collects the payload.
std::string decodeInPieces(const std::string& input, size_t step, bool& malformed, bool& finished) {
    ChunkedBodyDecoder decoder;
    std::string out;
    malformed = false;
    for (size_t pos = 0; pos < input.size() && !malformed; pos += step) {
        std::string piece = input.substr(pos, step);
        size_t n = decoder.decode(piece.data(), piece.size(), malformed);
        out.append(piece.data(), n);
    }
    finished = decoder.finished();
    return out;
}
}  // namespace

TEST(ChunkedBodyDecoder, DecodesAtEverySplit) {
    const std::string body =
        "5\r\nhello\r\n1;ext=1\r\n \r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nNEXT";
    for (size_t step = 1; step <= body.size(); ++step) {
        bool malformed = false;
        bool finished = false;
        EXPECT_EQ(decodeInPieces(body, step, malformed, finished), "hello 0123456789")
            << "step " << step;
        EXPECT_FALSE(malformed);
        EXPECT_TRUE(finished);
    }
}

TEST(ChunkedBodyDecoder, ConsumedStopsAfterTheLastChunk) {
    ChunkedBodyDecoder decoder;
    std::string input = "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
    bool malformed = false;
    size_t n = decoder.decode(input.data(), input.size(), malformed);
    EXPECT_EQ(input.substr(0, n), "abc");
    EXPECT_EQ(input.substr(decoder.consumed()), "GET / HTTP/1.1\r\n");
}

TEST(ChunkedBodyDecoder, RejectsMalformedFraming) {
    using namespace std::string_literals;
    for (std::string bad :
         {"x\r\n"s, "\r\n"s, "5\r\nhelloX"s, "3\rabc"s, "FFFFFFFFFFFFFFFFFFFF\r\n"s,
          // A CR that does not end the line, and other control bytes, in an extension or a
          // trailer line: a reader that ends the line there finds another body.
          "5;a\rb\r\nhello\r\n0\r\n\r\n"s, "5;a=\"\r\"\r\nhello\r\n0\r\n\r\n"s,
          "5;a\0\r\nhello\r\n0\r\n\r\n"s, "5;a\x7f\r\nhello\r\n0\r\n\r\n"s, "0\r\nX: a\rb\r\n\r\n"s,
          "0\r\nX: a\r\r\n\r\n"s, "0\r\nX: a\vb\r\n\r\n"s, "0\r\n\x01X: a\r\n\r\n"s,
          "0\r\nX: \0\r\n\r\n"s}) {
        for (std::size_t step : {std::size_t{1}, bad.size()}) {
            bool malformed = false;
            bool finished = false;
            decodeInPieces(bad, step, malformed, finished);
            EXPECT_TRUE(malformed) << bad << " step " << step;
        }
    }
    // A tab is white space there, and bytes above ASCII are text.
    for (std::string good : {"5;\ta=1\t\r\nhello\r\n0\r\n\r\n",
                             "5;a=\"\xc3\xa9\"\r\nhello\r\n0\r\nX:\tb\xff\r\n\r\n"}) {
        bool malformed = false;
        bool finished = false;
        EXPECT_EQ(decodeInPieces(good, 1, malformed, finished), "hello") << good;
        EXPECT_FALSE(malformed) << good;
        EXPECT_TRUE(finished) << good;
    }
}

TEST(ChunkedBodyDecoder, UnfinishedBodyIsNotFinished) {
    bool malformed = false;
    bool finished = false;
    EXPECT_EQ(decodeInPieces("4\r\nabcd\r\n", 3, malformed, finished), "abcd");
    EXPECT_FALSE(malformed);
    EXPECT_FALSE(finished);
}

TEST(ChunkedBodyDecoder, SizeLinesAndTrailersAreBounded) {
    const std::size_t line = ChunkedBodyDecoder::kMaxSizeLine;
    const std::size_t trailer = ChunkedBodyDecoder::kMaxTrailer;
    // A size line of n bytes in all (with its CR LF), and a trailer section of n bytes in all
    // (with the blank line that ends it).
    auto sizeLine = [](std::size_t n) { return "5;" + std::string(n - 4, 'e') + "\r\n"; };
    auto trailerOf = [](std::size_t n) { return "X: " + std::string(n - 7, 't') + "\r\n\r\n"; };
    struct Case {
        std::string name;
        std::string body;
        bool malformed;
    };
    const Case cases[] = {
        {"longest size line", sizeLine(line) + "hello\r\n0\r\n\r\n", false},
        {"size line too long", sizeLine(line + 1) + "hello\r\n0\r\n\r\n", true},
        {"leading zeros past the bound", std::string(line, '0') + "5\r\nhello\r\n0\r\n\r\n", true},
        {"longest trailer", "5\r\nhello\r\n0\r\n" + trailerOf(trailer), false},
        {"trailer too long", "5\r\nhello\r\n0\r\n" + trailerOf(trailer + 1), true},
        // The bound holds for each line, not for the body.
        {"many size lines",
         [&] {
             std::string body;
             for (int i = 0; i < 8; ++i) {
                 body += sizeLine(line) + "hello\r\n";
             }
             return body + "0\r\n\r\n";
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t step : {std::size_t{1}, std::size_t{1000}, c.body.size()}) {
            bool malformed = false;
            bool finished = false;
            decodeInPieces(c.body, step, malformed, finished);
            EXPECT_EQ(malformed, c.malformed) << "step " << step;
            EXPECT_EQ(finished, !c.malformed) << "step " << step;
        }
    }
}
