#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <ogg/ogg.h>

#include "audio/CodecKind.h"

// Frees a heap-allocated libogg stream state (ogg_stream_clear, then the memory).
void destroyOggStream(ogg_stream_state* stream);

// Collects the header pages at the start of an Ogg stream, which a listener joining later
// receives before the live pages, and names the codec inside (Vorbis, Opus or FLAC).
//
// The header pages are the first page and every page after it up to, not including, the first
// page that carries a granule position (the first audio page). Pages whose granule position is
// -1 (no packet ends on them, as when a large comment or picture header spans pages) belong to
// the headers. The collection stops early at the first page that begins another logical stream.
//
// Limits: a page that would take the collection above kMaxHeaderBytes is refused and ends the
// attempt. A single page may be as large as Ogg allows (kMaxPageBytes, 27 + 255 + 255 * 255):
// encoders write pages of that size for large comment headers such as embedded cover art.
//
// The first page must give a whole packet (the codec's identification header); when that
// packet goes on in the next pages, those pages are waited for and belong to the headers. Bytes
// that are no page after the first one (junk, a page with a bad checksum) end the headers with
// the pages so far.
//
// One reader per source, used from the source's strand only.
class OggHeaderReader {
  public:
    static constexpr size_t kMaxPageBytes = 27 + 255 + 255 * 255;
    static constexpr size_t kMaxHeaderBytes = 512000;

    OggHeaderReader();
    ~OggHeaderReader();
    OggHeaderReader(const OggHeaderReader&) = delete;
    OggHeaderReader& operator=(const OggHeaderReader&) = delete;

    // Starts over (a relay that reconnects): empty collection, codec Uninitialized.
    void reset();

    // The caller passes all the stream bytes it has gathered so far, the same prefix growing
    // from call to call; only the bytes beyond those of the previous call are new to the reader
    // (a shorter block than last time starts it over). Returns true once the header pages are
    // complete. Returns false with abort set when the stream cannot be followed (libogg refused
    // the bytes, they do not start with a page, the first page is of another stream version,
    // its packet cannot be completed, or a limit was hit), and false without abort while more
    // bytes are needed.
    bool parse(const uint8_t* data, size_t length, bool& abort);

    // Adds a whole page (header then body) to the collection within the limits; a refusal logs
    // "Ogg header buffer exceeded maximum size, aborting sync." and returns false.
    bool appendPage(const ogg_page& page);

    // Whole pages, in stream order.
    const std::vector<uint8_t>& headerPages() const { return pages_; }
    // CodecKind code: 0 until identified, then 3 Vorbis, 4 Opus or 5 FLAC.
    CodecKind codec() const { return codec_; }
    bool complete() const { return complete_; }

  private:
    enum class FirstPacket {
        Whole,      // the first page (with those it goes on in) gave the first packet
        Continues,  // the first packet goes on in the next page
        TryAgain,   // no stream state: the next call starts over with all its bytes
        Broken,     // fatal: abort is set
    };
    struct StreamDeleter {
        void operator()(ogg_stream_state* stream) const { destroyOggStream(stream); }
    };

    // Feeds a page of the first packet (the first page, or one it goes on in) into a stream
    // state, collects it and takes the codec from the first.
    FirstPacket readFirstPacket(ogg_page& page, bool& abort);
    bool fail(bool& abort);
    // Forgets the bytes and pages so far; the next call hands all of its bytes over again.
    void startOver();

    ogg_sync_state sync_;
    std::vector<uint8_t> pages_;
    CodecKind codec_ = CodecKind::Uninitialized;
    size_t fed_ = 0;  // bytes of the caller's block already handed to libogg
    // The stream state while the first packet is not complete yet.
    std::unique_ptr<ogg_stream_state, StreamDeleter> firstPacket_;
    bool sawFirstPage_ = false;
    bool complete_ = false;
    bool aborted_ = false;
};
