#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstring>

#include "EncodedAudio.h"
#include "audio/OggHeaderReader.h"

namespace {

// Ogg fields are little-endian whatever the processor's byte order.
uint64_t readLE(const uint8_t* at, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = bytes; i-- > 0;) {
        value = (value << 8) | at[i];
    }
    return value;
}

void writeLE(uint8_t* at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

constexpr CodecKind kVorbis = CodecKind::Vorbis;
constexpr CodecKind kOpus = CodecKind::Opus;
constexpr CodecKind kFlac = CodecKind::FLAC;

// Routes the server's log lines into memory for the life of the object.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_pattern("%v");
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    bool contains(const std::string& text) const {
        for (const auto& line : sink_->last_formatted()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

  private:
    std::shared_ptr<spdlog::logger> previous_ = spdlog::default_logger();
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Pages as an Ogg stream lays them out, found by reading page headers (independently of
// libogg): offset, size, granule position and beginning-of-stream flag.
struct PageInfo {
    size_t offset, size;
    int64_t granule;
    bool bos;
};

std::vector<PageInfo> walkPages(const std::vector<uint8_t>& data) {
    std::vector<PageInfo> pages;
    size_t pos = 0;
    while (pos + 27 <= data.size() && std::memcmp(&data[pos], "OggS", 4) == 0) {
        size_t segments = data[pos + 26];
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments; ++i) {
            size += data[pos + 27 + i];
        }
        const auto granule = static_cast<int64_t>(readLE(&data[pos + 6], 8));
        pages.push_back({pos, size, granule, (data[pos + 5] & 2) != 0});
        pos += size;
    }
    return pages;
}

// The bytes the header pages must be: every page before the first one with a granule position
// other than 0 and -1 (the first page itself always belongs).
std::vector<uint8_t> expectedHeaders(const std::vector<uint8_t>& data) {
    auto pages = walkPages(data);
    size_t end = pages.at(0).offset + pages.at(0).size;
    for (size_t i = 1; i < pages.size(); ++i) {
        if (pages[i].bos || (pages[i].granule != 0 && pages[i].granule != -1)) {
            break;
        }
        end = pages[i].offset + pages[i].size;
    }
    return std::vector<uint8_t>(data.begin(), data.begin() + end);
}

// Feeds the stream in chunks as a source session would: every call passes all bytes so far.
struct FeedResult {
    bool complete = false;
    bool aborted = false;
    size_t bytesGiven = 0;
};

FeedResult feed(OggHeaderReader& reader, const std::vector<uint8_t>& data, size_t chunk,
                size_t firstCall = 0) {
    FeedResult r;
    for (size_t n = std::min(std::max(chunk, firstCall), data.size());;
         n = std::min(n + chunk, data.size())) {
        bool abort = false;
        r.complete = reader.parse(data.data(), n, abort);
        r.aborted = abort;
        r.bytesGiven = n;
        if (r.complete || r.aborted || n == data.size()) {
            return r;
        }
    }
}

// Builds Ogg streams page by page with libogg.
class OggWriter {
  public:
    explicit OggWriter(int serial = 1234) { ogg_stream_init(&os_, serial); }
    ~OggWriter() { ogg_stream_clear(&os_); }

    // Adds a packet and writes it out as a page of its own (or several, when it is large).
    void page(std::vector<uint8_t> packet, int64_t granule, int fill = 70000) {
        ogg_packet p{};
        p.packet = packet.data();
        p.bytes = static_cast<long>(packet.size());
        p.b_o_s = packetNo_ == 0;
        p.granulepos = granule;
        p.packetno = packetNo_++;
        ogg_stream_packetin(&os_, &p);
        ogg_page og;
        while (ogg_stream_flush_fill(&os_, &og, fill) != 0) {
            bytes_.insert(bytes_.end(), og.header, og.header + og.header_len);
            bytes_.insert(bytes_.end(), og.body, og.body + og.body_len);
        }
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

  private:
    ogg_stream_state os_;
    int64_t packetNo_ = 0;
    std::vector<uint8_t> bytes_;
};

// One page made by hand: header type flags, granule position, page sequence number, body and
// how many lacing values of 255 the body has before its last (a packet that goes on to the next
// page has only lacing values of 255). The checksum is set by libogg.
std::vector<uint8_t> rawPage(uint8_t flags, int64_t granule, uint32_t sequence,
                             std::vector<uint8_t> body, size_t fullSegments) {
    std::vector<uint8_t> header(27, 0);
    std::memcpy(header.data(), "OggS", 4);
    header[5] = flags;
    writeLE(&header[6], static_cast<uint64_t>(granule), 8);
    writeLE(&header[14], 99, 4);  // the stream's serial number
    writeLE(&header[18], sequence, 4);
    std::vector<uint8_t> lacing(fullSegments, 255);
    if (fullSegments * 255 < body.size()) {
        lacing.push_back(static_cast<uint8_t>(body.size() - fullSegments * 255));
    }
    header[26] = static_cast<uint8_t>(lacing.size());
    header.insert(header.end(), lacing.begin(), lacing.end());
    ogg_page page{header.data(), static_cast<long>(header.size()), body.data(),
                  static_cast<long>(body.size())};
    ogg_page_checksum_set(&page);
    header.insert(header.end(), body.begin(), body.end());
    return header;
}

std::vector<uint8_t> packet(const std::string& start, size_t size) {
    std::vector<uint8_t> p(size, 0x55);
    std::memcpy(p.data(), start.data(), std::min(start.size(), size));
    return p;
}

TEST(OggHeaderReader, RealEncodingsCollectTheirHeaderPages) {
    EncodedAudio audio;
    std::string longComment = "-c COMMENT=";
    longComment.append(70000, 'x');
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        CodecKind codec;
    };
    Row rows[] = {
        {"vorbis", audio.vorbis(), kVorbis},
        {"opus", audio.opus(), kOpus},
        {"flac", audio.oggFlac(), kFlac},
        // A 70000-byte comment spans several pages on which no packet ends (granule -1).
        {"vorbis with a long comment", audio.vorbis(longComment), kVorbis},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto expected = expectedHeaders(r.bytes);
        for (size_t chunk : {size_t{1000}, size_t{4096}, r.bytes.size()}) {
            SCOPED_TRACE(chunk);
            OggHeaderReader reader;
            auto result = feed(reader, r.bytes, chunk);
            EXPECT_TRUE(result.complete);
            EXPECT_FALSE(result.aborted);
            EXPECT_TRUE(reader.complete());
            EXPECT_EQ(reader.codec(), r.codec);
            EXPECT_EQ(reader.headerPages(), expected);
            // Completion needs the first audio page, whole.
            auto pages = walkPages(r.bytes);
            size_t firstAudioEnd = expected.size() + pages[walkPages(expected).size()].size;
            EXPECT_GE(result.bytesGiven, firstAudioEnd);
            // Later calls keep answering complete.
            bool abort = true;
            EXPECT_TRUE(reader.parse(r.bytes.data(), r.bytes.size(), abort));
            EXPECT_FALSE(abort);
        }
        if (std::string(r.name) == "vorbis with a long comment") {
            auto pages = walkPages(expected);
            EXPECT_GE(pages.size(), 3u);
            EXPECT_TRUE(std::any_of(pages.begin(), pages.end(),
                                    [](const PageInfo& p) { return p.granule == -1; }));
        }
    }
}

TEST(OggHeaderReader, IncompleteUntilTheFirstAudioPageArrives) {
    EncodedAudio audio;
    auto bytes = audio.vorbis();
    auto expected = expectedHeaders(bytes);
    auto pages = walkPages(bytes);
    OggHeaderReader reader;
    bool abort = true;
    // Ending in the middle of the second page: not complete, not fatal.
    size_t midSecond = pages[1].offset + pages[1].size / 2;
    EXPECT_FALSE(reader.parse(bytes.data(), midSecond, abort));
    EXPECT_FALSE(abort);
    // All header pages but not the first audio page: still waiting.
    EXPECT_FALSE(reader.parse(bytes.data(), expected.size(), abort));
    EXPECT_FALSE(abort);
    EXPECT_FALSE(reader.complete());
    EXPECT_TRUE(reader.parse(bytes.data(), bytes.size(), abort));
    EXPECT_EQ(reader.headerPages(), expected);
}

TEST(OggHeaderReader, StopsAtTheFirstAudioPageNotAtAPageCount) {
    OggWriter w;
    w.page(packet("\x01vorbis", 30), 0);
    for (int i = 0; i < 15; ++i) {
        w.page(packet("hdr", 100), 0);
    }
    size_t headerEnd = w.bytes().size();
    w.page(packet("audio", 200), 4096);
    w.page(packet("audio", 200), 8192);
    OggHeaderReader reader;
    auto result = feed(reader, w.bytes(), 64);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(reader.codec(), kVorbis);
    EXPECT_EQ(reader.headerPages(),
              std::vector<uint8_t>(w.bytes().begin(), w.bytes().begin() + headerEnd));
    EXPECT_EQ(walkPages(reader.headerPages()).size(), 16u);
}

TEST(OggHeaderReader, FirstPageWithAGranuleIsAllThereIs) {
    OggWriter w;
    w.page(packet("OpusHead", 19), 960);
    size_t first = w.bytes().size();
    w.page(packet("audio", 100), 1920);
    OggHeaderReader reader;
    bool abort = false;
    EXPECT_TRUE(reader.parse(w.bytes().data(), w.bytes().size(), abort));
    EXPECT_EQ(reader.codec(), kOpus);
    EXPECT_EQ(reader.headerPages().size(), first);
}

TEST(OggHeaderReader, AnotherStreamsFirstPageEndsTheHeaders) {
    OggWriter a(1), b(2);
    a.page(packet("\x7f"
                  "FLAC",
                  60),
           0);
    a.page(packet("meta", 100), 0);
    b.page(packet("\x01vorbis", 30), 0);
    auto bytes = a.bytes();
    size_t headerEnd = bytes.size();
    bytes.insert(bytes.end(), b.bytes().begin(), b.bytes().end());
    OggHeaderReader reader;
    bool abort = false;
    EXPECT_TRUE(reader.parse(bytes.data(), bytes.size(), abort));
    EXPECT_EQ(reader.codec(), kFlac);
    EXPECT_EQ(reader.headerPages().size(), headerEnd);
}

TEST(OggHeaderReader, ByteCapsHold) {
    {
        // Pages as large as Ogg allows are header pages like any other (cover art).
        OggWriter w;
        w.page(packet("\x01vorbis", 30), 0);
        w.page(packet("tags", 65025), 0);
        w.page(packet("audio", 100), 4096);
        ASSERT_EQ(walkPages(w.bytes()).at(1).size, OggHeaderReader::kMaxPageBytes);
        OggHeaderReader reader;
        auto result = feed(reader, w.bytes(), 15000);
        EXPECT_TRUE(result.complete);
        EXPECT_EQ(reader.headerPages(), expectedHeaders(w.bytes()));
    }
    {
        // Header pages of 50000 bytes each: the eleventh would pass 512000 bytes in all.
        LogCapture log;
        OggWriter w;
        w.page(packet("\x01vorbis", 100), 0);
        for (int i = 0; i < 12; ++i) {
            w.page(packet("hdr", 50000), 0);
        }
        w.page(packet("audio", 100), 4096);
        OggHeaderReader reader;
        size_t largest = 0;
        FeedResult result;
        for (size_t n = 15000;; n = std::min(n + 20000, w.bytes().size())) {
            bool abort = false;
            result.complete = reader.parse(w.bytes().data(), n, abort);
            result.aborted = abort;
            largest = std::max(largest, reader.headerPages().size());
            if (abort || result.complete || n == w.bytes().size()) {
                break;
            }
        }
        EXPECT_TRUE(result.aborted);
        EXPECT_LE(largest, OggHeaderReader::kMaxHeaderBytes);
        EXPECT_GT(largest, OggHeaderReader::kMaxHeaderBytes - 60000);
        EXPECT_TRUE(log.contains("Ogg header buffer exceeded maximum size, aborting sync."));
        // Stays aborted.
        bool abort = false;
        EXPECT_FALSE(reader.parse(w.bytes().data(), w.bytes().size(), abort));
        EXPECT_TRUE(abort);
    }
    {
        // Exactly at the cap is still accepted: 1 page of 100 + pages up to 512000 in all.
        OggWriter w;
        w.page(packet("\x01vorbis", 100), 0);
        size_t firstSize = w.bytes().size();
        size_t remaining = OggHeaderReader::kMaxHeaderBytes - firstSize;
        // Ten pages of equal size (each 27 header bytes, its lacing values and the body).
        auto pageSize = [](size_t body) { return 27 + body / 255 + 1 + body; };
        size_t body = remaining / 10;
        while (pageSize(body) * 10 > remaining) {
            --body;
        }
        for (int i = 0; i < 10; ++i) {
            w.page(packet("hdr", body), 0);
        }
        w.page(packet("audio", 100), 4096);
        ASSERT_LE(expectedHeaders(w.bytes()).size(), OggHeaderReader::kMaxHeaderBytes);
        ASSERT_GT(expectedHeaders(w.bytes()).size(), OggHeaderReader::kMaxHeaderBytes - 300);
        OggHeaderReader reader;
        auto result = feed(reader, w.bytes(), 30000);
        EXPECT_TRUE(result.complete);
        EXPECT_EQ(reader.headerPages(), expectedHeaders(w.bytes()));
    }
}

// Sets a page's stream structure version and its checksum again.
std::vector<uint8_t> withVersion(std::vector<uint8_t> bytes, uint8_t version) {
    bytes[4] = version;
    const size_t headerLength = 27 + bytes[26];
    ogg_page page{bytes.data(), static_cast<long>(headerLength), bytes.data() + headerLength,
                  static_cast<long>(bytes.size() - headerLength)};
    ogg_page_checksum_set(&page);
    return bytes;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(OggHeaderReader, StreamsItCannotFollowAbort) {
    // A first packet that goes on in the next page, which is missing.
    const auto continued = rawPage(0x02, -1, 0, packet("\x01vorbis", 255 * 4), 4);
    const auto rest = rawPage(0x01, 0, 1, packet("rest", 100), 0);
    const auto afterRest = rawPage(0x00, 0, 2, packet("hdr", 100), 0);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no page at all", std::vector<uint8_t>(20000, 0x42), "ogg_sync_pageout failed: -1"},
        // More bytes cannot make a page of another version readable.
        {"first page of another stream version",
         concat({withVersion(rawPage(0x02, 0, 0, packet("\x01vorbis", 30), 0), 1), afterRest}),
         "ogg_stream_pagein failed: -1"},
        {"first packet cut off by bytes that are no page",
         concat({continued, std::vector<uint8_t>(500, 0x42), rest}), "ogg_sync_pageout failed: -1"},
        {"first packet cut off by a page out of sequence", concat({continued, afterRest}),
         "ogg_stream_packetout failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        OggHeaderReader reader;
        bool abort = false;
        EXPECT_FALSE(reader.parse(c.bytes.data(), c.bytes.size(), abort));
        EXPECT_TRUE(abort);
        EXPECT_TRUE(log.contains(c.message));
    }
}

TEST(OggHeaderReader, FirstPacketGoingOnInTheNextPagesWaitsForThem) {
    // The first page gives no packet: the pages its packet goes on in complete it, and belong
    // to the headers. Until they arrive the headers are incomplete, not broken.
    LogCapture log;
    const auto first = rawPage(0x02, -1, 0, packet("\x01vorbis", 255 * 4), 4);
    const auto middle = rawPage(0x01, -1, 1, packet("more", 255 * 2), 2);
    const auto last = rawPage(0x01, 0, 2, packet("rest", 100), 0);
    const auto header = rawPage(0x00, 0, 3, packet("hdr", 300), 1);
    const auto audio = rawPage(0x00, 4096, 4, packet("audio", 200), 0);
    const auto headers = concat({first, middle, last, header});
    const auto bytes = concat({headers, audio});
    ASSERT_EQ(walkPages(bytes).size(), 5u);
    for (size_t chunk : {size_t{100}, bytes.size()}) {
        SCOPED_TRACE(chunk);
        OggHeaderReader reader;
        bool abort = false;
        EXPECT_FALSE(reader.parse(bytes.data(), first.size(), abort));
        EXPECT_FALSE(abort);
        EXPECT_TRUE(log.contains("ogg_stream_packetout failed"));
        auto result = feed(reader, bytes, chunk, first.size());
        EXPECT_TRUE(result.complete);
        EXPECT_FALSE(result.aborted);
        EXPECT_EQ(reader.codec(), kVorbis);
        EXPECT_EQ(reader.headerPages(), headers);
    }
}

TEST(OggHeaderReader, BytesThatAreNoPageAfterTheFirstEndTheHeaders) {
    // Junk or a damaged page after the first page: the headers are the pages before it, and the
    // source goes on.
    OggWriter w;
    w.page(packet("\x01vorbis", 30), 0);
    const size_t first = w.bytes().size();
    w.page(packet("hdr", 300), 0);
    const size_t second = w.bytes().size();
    w.page(packet("hdr", 300), 0);
    w.page(packet("audio", 100), 4096);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t headerBytes;
    };
    std::vector<uint8_t> damaged = w.bytes();
    damaged[second + 100] ^= 0xFF;
    std::vector<uint8_t> junk = w.bytes();
    junk.insert(junk.begin() + static_cast<long>(first), 700, 0x42);
    const std::vector<Case> cases = {
        {"damaged third page", damaged, second},
        {"junk after the first page", junk, first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OggHeaderReader reader;
        bool abort = true;
        EXPECT_TRUE(reader.parse(c.bytes.data(), c.bytes.size(), abort));
        EXPECT_FALSE(abort);
        EXPECT_EQ(reader.codec(), kVorbis);
        EXPECT_EQ(reader.headerPages(),
                  std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + c.headerBytes));
    }
}

TEST(OggHeaderReader, ResetStartsOverForANewStream) {
    EncodedAudio audio;
    auto opus = audio.opus();
    auto vorbis = audio.vorbis();
    OggHeaderReader reader;
    EXPECT_TRUE(feed(reader, opus, 4096).complete);
    EXPECT_EQ(reader.codec(), kOpus);
    reader.reset();
    EXPECT_EQ(reader.codec(), CodecKind::Uninitialized);
    EXPECT_TRUE(reader.headerPages().empty());
    EXPECT_FALSE(reader.complete());
    EXPECT_TRUE(feed(reader, vorbis, 4096).complete);
    EXPECT_EQ(reader.codec(), kVorbis);
    EXPECT_EQ(reader.headerPages(), expectedHeaders(vorbis));
    // A caller that starts its block over (shorter than before) starts the reader over too.
    OggHeaderReader again;
    bool abort = false;
    EXPECT_FALSE(again.parse(opus.data(), 200, abort));
    EXPECT_FALSE(again.parse(vorbis.data(), 100, abort));
    EXPECT_FALSE(abort);
    EXPECT_TRUE(feed(again, vorbis, 4096).complete);
    EXPECT_EQ(again.codec(), kVorbis);
}

}  // namespace
