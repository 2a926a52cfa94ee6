/*
 * Encodes commands for Redis with hiredis and turns received bytes into RedisReply values through
 * a hiredis reader whose object functions are swapped for guarded ones. Those functions reach the
 * parser's Guard through the reader's privdata and refuse, before allocating, a text over
 * maxBytes, an array deeper than maxDepth, or more elements in one reply than maxElements; a
 * refusal makes hiredis fail the stream. feed() adds bytes, next() copies each whole reply out of
 * hiredis's objects and frees them, fail() records why and drops the reader, and reset() makes a
 * new one.
 */
#include "stats/RedisProtocol.h"

#include <hiredis/hiredis.h>

bool appendRedisCommand(std::string& out, const RedisCommand& command) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    argv.reserve(command.size());
    lengths.reserve(command.size());
    for (std::string_view argument : command) {
        // An empty argument gets "" so hiredis is never handed a null pointer; its length of 0 is
        // what gets encoded.
        argv.push_back(argument.empty() ? "" : argument.data());
        lengths.push_back(argument.size());
    }
    char* encoded = nullptr;
    int length = redisFormatCommandArgv(&encoded, static_cast<int>(argv.size()), argv.data(),
                                        lengths.data());
    // Nothing has been appended yet, so out stays as it was.
    if (length < 0 || encoded == nullptr) {
        return false;
    }
    out.append(encoded, static_cast<size_t>(length));
    redisFreeCommand(encoded);
    return true;
}

namespace {

RedisReply copyReply(const redisReply& reply) {
    RedisReply out;
    // The cast holds because RedisReplyKind uses hiredis's own type codes; kinds without a payload
    // keep the defaults.
    out.kind = static_cast<RedisReplyKind>(reply.type);
    switch (reply.type) {
        case REDIS_REPLY_INTEGER:
            out.integer = reply.integer;
            break;
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR:
            out.text.assign(reply.str, reply.len);
            break;
        case REDIS_REPLY_ARRAY:
            out.elements.reserve(reply.elements);
            for (size_t i = 0; i < reply.elements; ++i) {
                out.elements.push_back(copyReply(*reply.element[i]));
            }
            break;
        default:
            break;
    }
    return out;
}

// hiredis's own object functions, wrapped below: each refuses (returns null, which the reader
// takes as a failed allocation) what a reply within the limits cannot hold, before anything is
// allocated for it.
using Guard = RedisReplyParser::Guard;

const redisReplyObjectFunctions& defaultFunctions() {
    // The reader is created only to read its default function table and is freed at once; the
    // table is hiredis's static default, so the pointer stays usable.
    static const redisReplyObjectFunctions* const functions = [] {
        redisReader* reader = redisReaderCreate();
        const redisReplyObjectFunctions* fn = reader != nullptr ? reader->fn : nullptr;
        redisReaderFree(reader);
        return fn;
    }();
    return *functions;
}

void* refuse(const redisReadTask* task, const char* why) {
    if (task->privdata != nullptr) {
        // Kept in the Guard so fail() can report this reason instead of hiredis's generic
        // allocation error.
        static_cast<Guard*>(task->privdata)->refusal = why;
    }
    return nullptr;
}

// Counts this task and each parent: a top-level array is 1, an array inside it 2.
size_t arrayDepth(const redisReadTask* task) {
    size_t depth = 1;
    for (const redisReadTask* parent = task->parent; parent != nullptr; parent = parent->parent) {
        ++depth;
    }
    return depth;
}

void* guardedString(const redisReadTask* task, char* text, size_t length) {
    auto* guard = static_cast<Guard*>(task->privdata);
    if (guard == nullptr || length > guard->limits.maxBytes) {
        return refuse(task, "reply text too long");
    }
    return defaultFunctions().createString(task, text, length);
}

void* guardedArray(const redisReadTask* task, int elements) {
    auto* guard = static_cast<Guard*>(task->privdata);
    if (guard == nullptr || elements < 0) {
        return refuse(task, "bad array length in reply");
    }
    if (arrayDepth(task) > guard->limits.maxDepth) {
        return refuse(task, "reply nested too deep");
    }
    // Written as a subtraction so the sum cannot overflow; guard->elements never exceeds
    // maxElements. Example: with 1024 allowed and 1000 counted, an array of 30 exceeds the 24 left
    // and is refused.
    if (static_cast<size_t>(elements) > guard->limits.maxElements - guard->elements) {
        return refuse(task, "reply has too many elements");
    }
    // Counts add up over all nested arrays of one reply; next() zeroes them once the reply is
    // whole.
    guard->elements += static_cast<size_t>(elements);
    return defaultFunctions().createArray(task, elements);
}

void* guardedInteger(const redisReadTask* task, long long value) {
    return defaultFunctions().createInteger(task, value);
}

void* guardedNil(const redisReadTask* task) {
    return defaultFunctions().createNil(task);
}

void freeObject(void* reply) {
    defaultFunctions().freeObject(reply);
}

// Field order of hiredis's table: string, array, integer, nil, free; integers and nils pass
// unchecked.
redisReplyObjectFunctions guardedFunctions{guardedString, guardedArray, guardedInteger, guardedNil,
                                           freeObject};

redisReader* createGuardedReader(Guard* guard) {
    redisReader* reader = redisReaderCreate();
    if (reader != nullptr) {
        reader->fn = &guardedFunctions;
        reader->privdata = guard;
    }
    return reader;
}

}  // namespace

void RedisReplyParser::ReaderFree::operator()(redisReader* reader) const {
    redisReaderFree(reader);
}

RedisReplyParser::RedisReplyParser(RedisReplyLimits limits)
    : reader_(createGuardedReader(&guard_)), guard_{limits} {}

RedisReplyParser::~RedisReplyParser() = default;

bool RedisReplyParser::feed(const char* data, size_t length) {
    if (failed_ || !reader_) {
        if (!failed_) {
            // A reader that could not be created becomes a failure on the first feed.
            fail(nullptr);
        }
        return false;
    }
    if (redisReaderFeed(reader_.get(), data, length) != REDIS_OK) {
        fail(nullptr);
        return false;
    }
    fed_ += length;
    return true;
}

std::optional<RedisReply> RedisReplyParser::next() {
    if (failed_ || !reader_) {
        return std::nullopt;
    }
    void* raw = nullptr;
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
        fail(nullptr);
        return std::nullopt;
    }
    if (raw == nullptr) {
        // Incomplete: what came of this reply so far, held or already taken apart.
        if (fed_ - replyStart_ > guard_.limits.maxBytes) {
            fail("reply too long");
        }
        return std::nullopt;
    }
    // Bytes the reader still holds (len - pos) belong to later replies. Example: fed_ 500 with 40
    // unread puts the next reply's start at 460.
    replyStart_ = fed_ - (reader_->len - reader_->pos);
    guard_.elements = 0;
    RedisReply reply = copyReply(*static_cast<redisReply*>(raw));
    // The objects came from hiredis's own create functions, so its free releases them.
    freeReplyObject(raw);
    return reply;
}

void RedisReplyParser::fail(const char* refusal) {
    failed_ = true;
    // A refused element reaches hiredis as a failed allocation: the refusal says more.
    if (refusal == nullptr) {
        refusal = guard_.refusal;
    }
    if (refusal != nullptr) {
        error_ = refusal;
    } else if (reader_ && reader_->err != 0) {
        error_ = reader_->errstr;
    } else {
        error_ = "out of memory";
    }
    // The reply in part and the buffered bytes go now, not with the next connection.
    reader_.reset();
}

void RedisReplyParser::reset() {
    guard_.elements = 0;
    guard_.refusal = nullptr;
    error_.clear();
    fed_ = 0;
    replyStart_ = 0;
    reader_.reset(createGuardedReader(&guard_));
    failed_ = false;
}
