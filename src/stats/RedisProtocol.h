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

// Turns the bytes read from a connection into replies, with hiredis's redisReader. A reply
// may arrive in any number of pieces; next() hands it out once its last byte was fed.
class RedisReplyParser {
  public:
    RedisReplyParser();
    ~RedisReplyParser();
    RedisReplyParser(const RedisReplyParser&) = delete;
    RedisReplyParser& operator=(const RedisReplyParser&) = delete;

    // Adds received bytes; false once the stream is broken (see failed()).
    bool feed(const char* data, size_t length);
    // The next whole reply, or nothing while it is incomplete or after a protocol error.
    std::optional<RedisReply> next();
    // A protocol error makes the rest of the stream unreadable: the connection must go.
    bool failed() const { return failed_; }
    std::string errorText() const;
    // Drops buffered bytes and any error, for a new connection.
    void reset();

  private:
    struct ReaderFree {
        void operator()(redisReader* reader) const;
    };
    std::unique_ptr<redisReader, ReaderFree> reader_;
    bool failed_ = false;
};
