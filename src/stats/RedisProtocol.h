#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReader;

// Kinds of a Redis reply, with the codes hiredis gives them.
enum class RedisReplyKind {
    String = 1,
    Array = 2,
    Integer = 3,
    Nil = 4,
    Status = 5,
    Error = 6,
};

// One reply, copied out of hiredis: `integer` for Integer, `text` for String, Status and
// Error, `elements` for Array.
struct RedisReply {
    RedisReplyKind kind = RedisReplyKind::Nil;
    int64_t integer = 0;
    std::string text;
    std::vector<RedisReply> elements;
};

// A command name and its arguments. The views need to stay valid only during the call that
// encodes them.
using RedisCommand = std::vector<std::string_view>;

// Appends the command as a RESP array of bulk strings. Every argument goes with its length,
// so CR, LF or any other byte in it (a user agent in a key) stays part of that argument and
// can never end the command or start another one. Returns false (out is unchanged) when
// hiredis cannot allocate the encoding.
bool appendRedisCommand(std::string& out, const RedisCommand& command);

// What one reply may hold. The statistics commands get an integer, a short text or nil back;
// a reply far beyond that comes from a broken or hostile server, and is refused before it is
// held: hiredis's reader would otherwise allocate whatever element count a reply announces
// and buffer a text of any announced length.
struct RedisReplyLimits {
    // Bytes of one reply as it arrives, its element headers included.
    size_t maxBytes = 64 * 1024;
    // Array elements announced within one reply, nested arrays' counted too.
    size_t maxElements = 1024;
    // Arrays within arrays: 1 is a flat array.
    size_t maxDepth = 4;
};

// Turns the bytes read from a connection into replies, with hiredis's redisReader. A reply
// may arrive in any number of pieces; next() hands it out once its last byte was fed. A reply
// beyond the limits breaks the stream like a protocol error, and what was held of it is freed
// at once. The byte limit is checked when next() finds a reply incomplete: call next() until
// it gives nothing after each feed().
class RedisReplyParser {
  public:
    explicit RedisReplyParser(RedisReplyLimits limits = {});
    ~RedisReplyParser();
    RedisReplyParser(const RedisReplyParser&) = delete;
    RedisReplyParser& operator=(const RedisReplyParser&) = delete;

    // Adds received bytes; false once the stream is broken (see failed()).
    bool feed(const char* data, size_t length);
    // The next whole reply, or nothing while it is incomplete or after a protocol error.
    std::optional<RedisReply> next();
    // A protocol error makes the rest of the stream unreadable: the connection must go.
    bool failed() const { return failed_; }
    // Why the stream broke; empty while it is not broken.
    const std::string& errorText() const { return error_; }
    // Drops buffered bytes, any reply in part and any error, for a new connection.
    void reset();

    // The reply being read, as the reader's object functions see it (through its privdata).
    struct Guard {
        RedisReplyLimits limits;
        size_t elements = 0;
        const char* refusal = nullptr;  // why the reply was refused, when it was
    };

  private:
    struct ReaderFree {
        void operator()(redisReader* reader) const;
    };
    void fail(const char* refusal);

    std::unique_ptr<redisReader, ReaderFree> reader_;
    Guard guard_;
    bool failed_ = false;
    std::string error_;
    // Bytes fed since reset(), and how many of them came before the reply being read.
    size_t fed_ = 0;
    size_t replyStart_ = 0;
};
