#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stats/RedisProtocol.h"

namespace {

using namespace std::string_literals;

TEST(RedisProtocolTest, CommandsAreArraysOfBulkStrings) {
    struct Case {
        RedisCommand command;
        std::string encoded;
    };
    const std::string zeroByte("a\0b", 3);
    const std::vector<Case> cases = {
        {{"GET", "k"}, "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"},
        {{"EXPIRE", "/live^10.0.0.5^VLC^d42", "604800"},
         "*3\r\n$6\r\nEXPIRE\r\n$22\r\n/live^10.0.0.5^VLC^d42\r\n$6\r\n604800\r\n"},
        // CR LF inside an argument stays inside its counted bytes: no second command.
        {{"INCRBY", "ua\r\nFLUSHALL\r\n", "5"},
         "*3\r\n$6\r\nINCRBY\r\n$14\r\nua\r\nFLUSHALL\r\n\r\n$1\r\n5\r\n"},
        {{"SET", "", zeroByte}, "*3\r\n$3\r\nSET\r\n$0\r\n\r\n$3\r\na\0b\r\n"s},
        {{"GET", "\xc3\xa9t\xc3\xa9"}, "*2\r\n$3\r\nGET\r\n$5\r\n\xc3\xa9t\xc3\xa9\r\n"},
    };
    for (const auto& c : cases) {
        std::string out = "kept";
        ASSERT_TRUE(appendRedisCommand(out, c.command));
        EXPECT_EQ(out, "kept" + c.encoded);
    }
}

struct Expected {
    Expected(RedisReplyKind kind, int64_t integer = 0, std::string text = {})
        : kind(kind), integer(integer), text(std::move(text)) {}
    RedisReplyKind kind;
    int64_t integer;
    std::string text;
};

void expectReply(const RedisReply& reply, const Expected& expected, const std::string& input) {
    EXPECT_EQ(reply.kind, expected.kind) << input;
    EXPECT_EQ(reply.integer, expected.integer) << input;
    EXPECT_EQ(reply.text, expected.text) << input;
}

TEST(RedisProtocolTest, RepliesAreReadInAnyPieces) {
    struct Case {
        std::vector<std::string> reads;  // what arrives in each read
        std::vector<Expected> replies;
    };
    const std::vector<Case> cases = {
        {{":42\r\n"}, {{RedisReplyKind::Integer, 42}}},
        {{":-7\r\n"}, {{RedisReplyKind::Integer, -7}}},
        {{"$-1\r\n"}, {{RedisReplyKind::Nil}}},
        {{"$3\r\nabc\r\n"}, {{RedisReplyKind::String, 0, "abc"}}},
        {{"$0\r\n\r\n"}, {{RedisReplyKind::String, 0, ""}}},
        {{"$4\r\na\r\nb\r\n"}, {{RedisReplyKind::String, 0, "a\r\nb"}}},
        {{"+OK\r\n"}, {{RedisReplyKind::Status, 0, "OK"}}},
        {{"-WRONGPASS invalid username-password pair\r\n"},
         {{RedisReplyKind::Error, 0, "WRONGPASS invalid username-password pair"}}},
        // Split inside the length line, inside the data and before the final CR LF.
        {{"$1", "1\r\nhello", " world\r", "\n"}, {{RedisReplyKind::String, 0, "hello world"}}},
        {{":1", "2", "\r\n"}, {{RedisReplyKind::Integer, 12}}},
        // Several replies in one read, as pipelining brings them.
        {{":1\r\n$-1\r\n$2\r\n10\r\n-ERR x\r\n"},
         {{RedisReplyKind::Integer, 1},
          {RedisReplyKind::Nil},
          {RedisReplyKind::String, 0, "10"},
          {RedisReplyKind::Error, 0, "ERR x"}}},
        // Not complete yet: nothing comes out.
        {{"$5\r\nhel"}, {}},
    };
    for (const auto& c : cases) {
        RedisReplyParser parser;
        std::vector<RedisReply> replies;
        std::string input;
        for (const auto& piece : c.reads) {
            input += piece;
            ASSERT_TRUE(parser.feed(piece.data(), piece.size())) << input;
            while (auto reply = parser.next()) {
                replies.push_back(*reply);
            }
        }
        EXPECT_FALSE(parser.failed()) << input;
        ASSERT_EQ(replies.size(), c.replies.size()) << input;
        for (size_t i = 0; i < replies.size(); ++i) {
            expectReply(replies[i], c.replies[i], input);
        }
    }
}

TEST(RedisProtocolTest, ArrayRepliesKeepTheirElements) {
    RedisReplyParser parser;
    std::string input = "*3\r\n:1\r\n$1\r\nx\r\n$-1\r\n";
    for (char c : input) {  // one byte per read
        ASSERT_TRUE(parser.feed(&c, 1));
    }
    auto reply = parser.next();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->kind, RedisReplyKind::Array);
    ASSERT_EQ(reply->elements.size(), 3u);
    expectReply(reply->elements[0], {RedisReplyKind::Integer, 1}, input);
    expectReply(reply->elements[1], {RedisReplyKind::String, 0, "x"}, input);
    expectReply(reply->elements[2], {RedisReplyKind::Nil}, input);
    EXPECT_FALSE(parser.next());
}

TEST(RedisProtocolTest, BrokenStreamStaysBrokenUntilReset) {
    RedisReplyParser parser;
    std::string bad = "?what\r\n:1\r\n";
    parser.feed(bad.data(), bad.size());
    EXPECT_FALSE(parser.next());
    EXPECT_TRUE(parser.failed());
    EXPECT_FALSE(parser.errorText().empty());
    std::string good = ":5\r\n";
    EXPECT_FALSE(parser.feed(good.data(), good.size()));
    EXPECT_FALSE(parser.next());

    parser.reset();
    EXPECT_FALSE(parser.failed());
    ASSERT_TRUE(parser.feed(good.data(), good.size()));
    auto reply = parser.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->integer, 5);
}

// Feeds the input in reads of at most 16 KB, as the connection does, taking the replies after
// each one; returns how many came before the stream broke or the input ended.
size_t feedInReads(RedisReplyParser& parser, const std::string& input) {
    size_t replies = 0;
    for (size_t at = 0; at < input.size() && !parser.failed(); at += 16384) {
        const std::string piece = input.substr(at, 16384);
        parser.feed(piece.data(), piece.size());
        while (parser.next()) {
            ++replies;
        }
    }
    return replies;
}

std::string repeated(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// A reply is refused as soon as it shows it cannot fit (an announced count, a nesting level,
// or bytes beyond the limit), before hiredis allocates for it; replies up to the limits pass,
// each counted from its own start.
TEST(RedisProtocolTest, RepliesBeyondTheLimitsBreakTheStream) {
    const RedisReplyLimits limits;
    ASSERT_EQ(limits.maxBytes, 64u * 1024);
    ASSERT_EQ(limits.maxElements, 1024u);
    ASSERT_EQ(limits.maxDepth, 4u);
    struct Case {
        const char* name;
        std::string input;
        bool refused;
        size_t replies;  // whole replies handed out
    };
    const std::string big(60000, 'x');
    const std::vector<Case> cases = {
        // Two billion elements announced, a few of them sent.
        {"huge count", "*2000000000\r\n" + repeated(":1\r\n", 1000), true, 0},
        {"count past int", "*2147483648\r\n:1\r\n", true, 0},
        {"negative count", "*-5\r\n", true, 0},
        {"one element too many", "*1025\r\n", true, 0},
        {"too many at all levels", "*2\r\n*600\r\n" + repeated(":1\r\n", 600) + "*600\r\n", true,
         0},
        {"nested too deep", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", true, 0},
        {"endless text", "$100000000\r\n" + std::string(70000, 'x'), true, 0},
        {"endless status line", "+" + std::string(70000, 'x'), true, 0},
        {"endless array",
         "*1000\r\n$40000\r\n" + std::string(40000, 'x') + "\r\n$40000\r\n" +
             std::string(30000, 'x'),
         true, 0},
        // A good reply before the bad one is still handed out.
        {"good then huge", ":7\r\n*2000000000\r\n", true, 1},
        {"at the limits", "*1024\r\n" + repeated(":1\r\n", 1024), false, 1},
        {"deepest allowed", "*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", false, 1},
        {"nil array", "*-1\r\n", false, 1},
        // Each text is within the limit; together they are not, in few reads.
        {"long texts one after another",
         "$60000\r\n" + big + "\r\n$60000\r\n" + big + "\r\n$60000\r\n" + big + "\r\n", false, 3},
    };
    for (const auto& c : cases) {
        RedisReplyParser parser;
        EXPECT_EQ(feedInReads(parser, c.input), c.replies) << c.name;
        EXPECT_EQ(parser.failed(), c.refused) << c.name;
        EXPECT_EQ(parser.errorText().empty(), !c.refused) << c.name;
        // Usable again after a reset, for the next connection.
        parser.reset();
        EXPECT_EQ(feedInReads(parser, ":5\r\n"), 1u) << c.name;
        EXPECT_FALSE(parser.failed()) << c.name;
    }
}

TEST(RedisProtocolTest, LimitsAreTheParsersOwn) {
    RedisReplyParser parser({.maxBytes = 16, .maxElements = 2, .maxDepth = 1});
    EXPECT_EQ(feedInReads(parser, "*2\r\n:1\r\n:2\r\n$5\r\nabcde\r\n"), 2u);
    EXPECT_FALSE(parser.failed());
    EXPECT_EQ(feedInReads(parser, "$20\r\n01234567890123456789\r\n"), 0u);
    EXPECT_TRUE(parser.failed());
    EXPECT_EQ(parser.errorText(), "reply text too long");
    parser.reset();
    EXPECT_EQ(feedInReads(parser, "*1\r\n*1\r\n:1\r\n"), 0u);
    EXPECT_EQ(parser.errorText(), "reply nested too deep");
    parser.reset();
    EXPECT_EQ(feedInReads(parser, "*3\r\n"), 0u);
    EXPECT_EQ(parser.errorText(), "reply has too many elements");
}

}  // namespace
