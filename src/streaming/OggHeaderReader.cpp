#include "streaming/OggHeaderReader.h"

#include <cstring>
#include <memory>

#include "logger/Logger.h"

namespace {

constexpr int32_t kCodecVorbis = 3;
constexpr int32_t kCodecOpus = 4;
constexpr int32_t kCodecFlac = 5;

// Granule position of a page on which no packet ends.
constexpr ogg_int64_t kNoGranule = -1;

struct OggStreamDeleter {
    void operator()(ogg_stream_state* stream) const { destroyOggStream(stream); }
};

// Names the codec from the markers of its identification header in the first page's body:
// "fLaC"/"FLAC" (FLAC, decisive), otherwise the last of "Opus" and "vorb" found.
int32_t identifyCodec(const unsigned char* body, long length, int32_t current) {
    int32_t codec = current;
    for (long i = 0; i + 4 <= length; ++i) {
        const unsigned char* p = body + i;
        if (std::memcmp(p, "fLaC", 4) == 0 || std::memcmp(p, "FLAC", 4) == 0) {
            return kCodecFlac;
        }
        if (std::memcmp(p, "Opus", 4) == 0) {
            codec = kCodecOpus;
        } else if (std::memcmp(p, "vorb", 4) == 0) {
            codec = kCodecVorbis;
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
    ogg_sync_clear(&sync_);
    ogg_sync_init(&sync_);
    pages_.clear();
    codec_ = 0;
    fed_ = 0;
    sawFirstPage_ = false;
    complete_ = false;
    aborted_ = false;
}

bool OggHeaderReader::appendPage(const ogg_page& page) {
    auto size = static_cast<size_t>(page.header_len) + static_cast<size_t>(page.body_len);
    if (size > kMaxPageBytes || pages_.size() + size > kMaxHeaderBytes) {
        LOG(4, "Ogg header buffer exceeded maximum size, aborting sync.");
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
    return false;
}

// Checks the first page with a libogg stream state (right version, a whole first packet) and
// takes the codec from it. More bytes cannot repair a first page that fails here.
bool OggHeaderReader::readFirstPage(ogg_page& page, bool& abort) {
    codec_ = identifyCodec(page.body, page.body_len, codec_);
    std::unique_ptr<ogg_stream_state, OggStreamDeleter> stream(new ogg_stream_state);
    if (ogg_stream_init(stream.get(), ogg_page_serialno(&page)) != 0) {
        LOG(4, "ogg_stream_init failed");
        return fail(abort);
    }
    if (!appendPage(page)) {
        return fail(abort);
    }
    if (int result = ogg_stream_pagein(stream.get(), &page); result != 0) {
        LOG(4, "ogg_stream_pagein failed: {}", result);
        return fail(abort);
    }
    ogg_packet packet;
    if (ogg_stream_packetout(stream.get(), &packet) != 1) {
        LOG(4, "ogg_stream_packetout failed");
        return fail(abort);
    }
    sawFirstPage_ = true;
    return true;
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
            LOG(4, "ogg_sync_buf failed");
            return fail(abort);
        }
        std::memcpy(buffer, data + fed_, fresh);
        if (ogg_sync_wrote(&sync_, static_cast<long>(fresh)) != 0) {
            LOG(4, "ogg_sync_wrote failed");
            return fail(abort);
        }
        fed_ = length;
    }

    while (true) {
        ogg_page page;
        int result = ogg_sync_pageout(&sync_, &page);
        if (result == 0) {
            return false;  // the next page is not complete yet
        }
        if (result < 0) {
            // Bytes that are not a page (or a page with a bad checksum) before or between the
            // header pages: the stream cannot be followed from here.
            LOG(4, "ogg_sync_pageout failed: {}", result);
            return fail(abort);
        }
        ogg_int64_t granule = ogg_page_granulepos(&page);
        if (!sawFirstPage_) {
            if (!readFirstPage(page, abort)) {
                return false;
            }
            if (granule == 0 || granule == kNoGranule) {
                continue;
            }
        } else if (!ogg_page_bos(&page) && (granule == 0 || granule == kNoGranule)) {
            if (!appendPage(page)) {
                return fail(abort);
            }
            continue;
        }
        // The first audio page, or the start of another logical stream: headers complete.
        complete_ = true;
        ogg_sync_clear(&sync_);
        ogg_sync_init(&sync_);
        return true;
    }
}
