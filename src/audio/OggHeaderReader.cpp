#include "audio/OggHeaderReader.h"

#include <cstring>
#include <memory>

#include "logger/Logger.h"

namespace {

// Granule position of a page on which no packet ends.
constexpr ogg_int64_t kNoGranule = -1;

// Names the codec from the markers of its identification header in the first page's body:
// "fLaC"/"FLAC" (FLAC, decisive), otherwise the last of "Opus" and "vorb" found.
CodecKind identifyCodec(const unsigned char* body, long length, CodecKind current) {
    CodecKind codec = current;
    for (long i = 0; i + 4 <= length; ++i) {
        const unsigned char* p = body + i;
        if (std::memcmp(p, "fLaC", 4) == 0 || std::memcmp(p, "FLAC", 4) == 0) {
            return CodecKind::FLAC;
        }
        if (std::memcmp(p, "Opus", 4) == 0) {
            codec = CodecKind::Opus;
        } else if (std::memcmp(p, "vorb", 4) == 0) {
            codec = CodecKind::Vorbis;
        }
    }
    return codec;
}

}  // namespace

void destroyOggStream(ogg_stream_state* stream) {
    if (stream) {
        ogg_stream_clear(stream);
        delete stream;
    }
}

OggHeaderReader::OggHeaderReader() {
    ogg_sync_init(&sync_);
}

OggHeaderReader::~OggHeaderReader() {
    ogg_sync_clear(&sync_);
}

void OggHeaderReader::reset() {
    startOver();
    codec_ = CodecKind::Uninitialized;
    complete_ = false;
    aborted_ = false;
}

void OggHeaderReader::startOver() {
    ogg_sync_clear(&sync_);
    ogg_sync_init(&sync_);
    pages_.clear();
    fed_ = 0;
    firstPacket_.reset();
    sawFirstPage_ = false;
}

bool OggHeaderReader::appendPage(const ogg_page& page) {
    auto size = static_cast<size_t>(page.header_len) + static_cast<size_t>(page.body_len);
    if (size > kMaxPageBytes || pages_.size() + size > kMaxHeaderBytes) {
        LOG(LogLevel::Error, "Ogg header buffer exceeded maximum size, aborting sync.");
        return false;
    }
    pages_.insert(pages_.end(), page.header, page.header + page.header_len);
    pages_.insert(pages_.end(), page.body, page.body + page.body_len);
    return true;
}

bool OggHeaderReader::fail(bool& abort) {
    aborted_ = true;
    abort = true;
    ogg_sync_clear(&sync_);
    ogg_sync_init(&sync_);
    firstPacket_.reset();
    return false;
}

OggHeaderReader::FirstPacket OggHeaderReader::readFirstPacket(ogg_page& page, bool& abort) {
    const bool firstPage = !firstPacket_;
    if (firstPage) {
        codec_ = identifyCodec(page.body, page.body_len, codec_);
        firstPacket_.reset(new ogg_stream_state);
        if (ogg_stream_init(firstPacket_.get(), ogg_page_serialno(&page)) != 0) {
            // Only a lack of memory gets here: the next call starts over with all the bytes.
            LOG(LogLevel::Error, "ogg_stream_init failed");
            startOver();
            return FirstPacket::TryAgain;
        }
    }
    if (!appendPage(page)) {
        fail(abort);
        return FirstPacket::Broken;
    }
    // A page of another stream version or serial number: no more bytes can change that.
    if (int result = ogg_stream_pagein(firstPacket_.get(), &page); result != 0) {
        LOG(LogLevel::Error, "ogg_stream_pagein failed: {}", result);
        fail(abort);
        return FirstPacket::Broken;
    }
    ogg_packet packet;
    const int result = ogg_stream_packetout(firstPacket_.get(), &packet);
    if (result == 1) {
        firstPacket_.reset();
        sawFirstPage_ = true;
        return FirstPacket::Whole;
    }
    if (firstPage) {
        LOG(LogLevel::Error, "ogg_stream_packetout failed");
    }
    if (result < 0) {
        // A page of the first packet is missing.
        fail(abort);
        return FirstPacket::Broken;
    }
    return FirstPacket::Continues;
}

bool OggHeaderReader::parse(const uint8_t* data, size_t length, bool& abort) {
    abort = false;
    if (complete_) {
        return true;
    }
    if (aborted_) {
        abort = true;
        return false;
    }
    if (length < fed_) {
        reset();
    }
    if (length > fed_) {
        size_t fresh = length - fed_;
        char* buffer = ogg_sync_buffer(&sync_, static_cast<long>(fresh));
        if (!buffer) {
            LOG(LogLevel::Error, "ogg_sync_buf failed");
            return fail(abort);
        }
        std::memcpy(buffer, data + fed_, fresh);
        if (ogg_sync_wrote(&sync_, static_cast<long>(fresh)) != 0) {
            LOG(LogLevel::Error, "ogg_sync_wrote failed");
            return fail(abort);
        }
        fed_ = length;
    }

    while (true) {
        ogg_page page;
        int result = ogg_sync_pageout(&sync_, &page);
        if (result == 0) {
            // The next page is not complete yet. Header pages are waited for however large
            // (up to the limits): a listener needs all of them to decode.
            return false;
        }
        if (result < 0 && !sawFirstPage_) {
            // The stream does not start with a page (or its first packet cannot be completed):
            // it cannot be followed from here.
            LOG(LogLevel::Error, "ogg_sync_pageout failed: {}", result);
            return fail(abort);
        }
        // Bytes that are no page (or a page with a bad checksum) after the first one end the
        // headers with the pages so far, and the stream goes on.
        if (result > 0) {
            const ogg_int64_t granule = ogg_page_granulepos(&page);
            const bool header = granule == 0 || granule == kNoGranule;
            if (!sawFirstPage_) {
                const FirstPacket first = readFirstPacket(page, abort);
                if (first == FirstPacket::Broken || first == FirstPacket::TryAgain) {
                    return false;
                }
                if (first == FirstPacket::Continues || header) {
                    continue;
                }
            } else if (!ogg_page_bos(&page) && header) {
                if (!appendPage(page)) {
                    return fail(abort);
                }
                continue;
            }
        }
        // The first audio page, the start of another logical stream, or bytes that are no
        // page: headers complete.
        complete_ = true;
        ogg_sync_clear(&sync_);
        ogg_sync_init(&sync_);
        return true;
    }
}
