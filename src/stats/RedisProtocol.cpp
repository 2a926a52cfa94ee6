#include "stats/RedisProtocol.h"

#include <hiredis/hiredis.h>

bool appendRedisCommand(std::string& out, const RedisCommand& command) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    argv.reserve(command.size());
    lengths.reserve(command.size());
    for (std::string_view argument : command) {
        argv.push_back(argument.empty() ? "" : argument.data());
        lengths.push_back(argument.size());
    }
    char* encoded = nullptr;
    int length = redisFormatCommandArgv(&encoded, static_cast<int>(argv.size()), argv.data(),
                                        lengths.data());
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

}  // namespace

void RedisReplyParser::ReaderFree::operator()(redisReader* reader) const {
    redisReaderFree(reader);
}

RedisReplyParser::RedisReplyParser() : reader_(redisReaderCreate()) {}

RedisReplyParser::~RedisReplyParser() = default;

bool RedisReplyParser::feed(const char* data, size_t length) {
    if (failed_ || !reader_) {
        failed_ = true;
        return false;
    }
    if (redisReaderFeed(reader_.get(), data, length) != REDIS_OK) {
        failed_ = true;
    }
    return !failed_;
}

std::optional<RedisReply> RedisReplyParser::next() {
    if (failed_ || !reader_) {
        return std::nullopt;
    }
    void* raw = nullptr;
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
        failed_ = true;
        return std::nullopt;
    }
    if (raw == nullptr) {
        return std::nullopt;
    }
    RedisReply reply = copyReply(*static_cast<redisReply*>(raw));
    freeReplyObject(raw);
    return reply;
}

std::string RedisReplyParser::errorText() const {
    if (!reader_) {
        return "out of memory";
    }
    return reader_->err != 0 ? std::string(reader_->errstr) : std::string();
}

void RedisReplyParser::reset() {
    reader_.reset(redisReaderCreate());
    failed_ = false;
}
