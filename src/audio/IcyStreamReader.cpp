/*
 * Splits a relayed byte stream into audio and ICY metadata, keeping its place across feed calls in
 * audioUntilMetadata_, inMetadata_ and metadataRemaining_, so a read may cut a block anywhere.
 * reset starts each stream; feed hands audio straight on and gathers metadata text until a block
 * is whole, then passes on any title extractTitle finds.
 */
#include "audio/IcyStreamReader.h"

#include <algorithm>
#include <regex>

void IcyStreamReader::reset(int32_t interval) {
    // Negative intervals count as 0, which makes feed pass every byte on as audio.
    interval_ = std::max(interval, 0);
    audioUntilMetadata_ = interval_;
    inMetadata_ = false;
    metadataRemaining_ = 0;
    metadataText_.clear();
    badLength_ = 0;
}

IcyStreamReader::Result IcyStreamReader::feed(const uint8_t* data, size_t n, const Sink& sink) {
    if (interval_ == 0) {
        if (n > 0) {
            sink.onAudio(data, n);
        }
        return Result::Ok;
    }
    size_t offset = 0;
    while (offset < n) {
        if (!inMetadata_) {
            if (audioUntilMetadata_ > 0) {
                // Bounded by the bytes left in this read: with 16384 due and 10000 given, 10000 go
                // out and 6384 stay due for the next call.
                const size_t take =
                    static_cast<size_t>(std::min<int64_t>(audioUntilMetadata_, n - offset));
                sink.onAudio(data + offset, take);
                offset += take;
                audioUntilMetadata_ -= static_cast<int64_t>(take);
                continue;
            }
            // The length byte, read as a signed byte: 0x80 and above would be negative.
            const auto length = static_cast<int8_t>(data[offset++]);
            if (length < 0) {
                // A byte of 0x90 reads as -112, so badLength_ becomes -1792; the rest of this read
                // is not handed on.
                badLength_ = length * 16;
                return Result::BadLength;
            }
            inMetadata_ = true;
            metadataRemaining_ = static_cast<size_t>(length) * 16;
            metadataText_.clear();
        }
        const size_t take = std::min(metadataRemaining_, n - offset);
        metadataText_.append(reinterpret_cast<const char*>(data + offset), take);
        offset += take;
        metadataRemaining_ -= take;
        // Partial block: the next feed call keeps appending to metadataText_ where this one
        // stopped.
        if (metadataRemaining_ > 0) {
            return Result::Ok;
        }
        // Block complete (at once for a length byte of 0: no change of title).
        inMetadata_ = false;
        audioUntilMetadata_ = interval_;
        std::string title;
        if (!metadataText_.empty() && extractTitle(metadataText_, title)) {
            sink.onTitle(title);
        }
        metadataText_.clear();
    }
    return Result::Ok;
}

bool IcyStreamReader::extractTitle(const std::string& block, std::string& title) {
    // The block is padded with zero bytes; the expressions below stop at the text's end.
    const std::string text(block.c_str());
    static const std::regex withSemicolon("StreamTitle='(.*?)';");
    static const std::regex atEnd("StreamTitle='(.*?)'$");
    std::smatch match;
    // The lazy match takes text up to the first "';"; when the text has no ';', the closing
    // apostrophe must be its last byte.
    const bool found = text.find(';') != std::string::npos
                           ? std::regex_search(text, match, withSemicolon)
                           : std::regex_search(text, match, atEnd);
    if (!found) {
        return false;
    }
    title = match[1].str();
    return true;
}
