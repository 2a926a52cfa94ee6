/*
 * Tests the HLS text and byte formats against fixed expected values: media and master playlist
 * text, segment duration printing, target durations, the ID3 header put before each packed-audio
 * segment, 90 kHz timestamps, settings precedence, and segment file names and directories. The
 * helpers `numbered`, `header` and `entry` build segment records and the expected playlist lines
 * in matching form, so a table case only lists numbers, durations and titles. Most tests are
 * table-driven, with `SCOPED_TRACE` or a streamed value naming the failing case.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "audio/AudioFormat.h"
#include "hls/HLSPlaylist.h"
#include "hls/HLSSegmentFiles.h"
#include "hls/HLSSegmenter.h"
#include "hls/PackedAudioHeader.h"

namespace {

// Builds segments `first`..`last` inclusive (empty if `first > last`), all with the fixed
// timestamp 1700000000 and "aac" extension that `entry` expects. The default 6.144 s is 98304
// bytes at 128 kbit/s: 98304 * 8 / 128000.
std::vector<HLSPlaylistSegment> numbered(uint64_t first, uint64_t last, double duration = 6.144) {
    std::vector<HLSPlaylistSegment> out;
    for (uint64_t n = first; n <= last; ++n) {
        out.push_back({hlsSegmentName(1700000000, n, "aac"), n, duration});
    }
    return out;
}

// Expected playlist head; `sequence` is the number of the first listed segment, not of the first
// stored one.
std::string header(int target, uint64_t sequence) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
           "\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) + "\n";
}

// `base` must end in a slash; the name part must stay in step with the `hlsSegmentName` call in
// `numbered`.
std::string entry(const std::string& duration, const std::string& title, const std::string& base,
                  uint64_t n) {
    return "#EXTINF:" + duration + "," + title + "\n" + base + "segment_1700000000_" +
           std::to_string(n) + ".aac\n";
}

TEST(HLSPlaylist, MediaPlaylistText) {
    const std::string base = "http://radio.example.com:8000/hls/live/";
    struct Case {
        const char* name;
        std::vector<HLSPlaylistSegment> segments;
        uint32_t maxSegments;
        HLSPlaylistAddress address;
        std::string title;
        int32_t bitrate;
        std::string expected;
    };
    const HLSPlaylistAddress plain{"radio.example.com", 8000, false};
    std::vector<HLSPlaylistSegment> mixed = numbered(1, 3);
    // Durations chosen to test printing: 6.0000001 must print as "6", while 5.99956 keeps its
    // digits.
    mixed[1].duration = 6.0000001;
    mixed[2].duration = 5.99956;
    // "newest five of ten" stores segments 3..12 with a limit of 5, so only 8..12 are listed and
    // the media sequence is 8. The bitrate cases use the size 98304 set below: 64 kbit/s gives
    // about 12.3 s (target 12), and 320 kbit/s gives 2.4576 s (target 3). The expected URLs leave
    // out only the scheme's own port: 80 without TLS and 443 with TLS.
    const std::vector<Case> cases = {
        {"no segment yet", {}, 5, plain, "t", 128, header(6, 1)},
        {"fewer than listed", mixed, 5, plain, "Song", 128,
         header(6, 1) + entry("6.144", "Song", base, 1) + entry("6", "Song", base, 2) +
             entry("5.99956", "Song", base, 3)},
        {"newest five of ten", numbered(3, 12), 5, plain, "Song", 128,
         header(6, 8) + entry("6.144", "Song", base, 8) + entry("6.144", "Song", base, 9) +
             entry("6.144", "Song", base, 10) + entry("6.144", "Song", base, 11) +
             entry("6.144", "Song", base, 12)},
        {"one listed", numbered(2, 7), 1, plain, "Song", 128,
         header(6, 7) + entry("6.144", "Song", base, 7)},
        {"line breaks leave the title", numbered(1, 1), 5, plain, "A\r\nB\nC\rD", 128,
         header(6, 1) + entry("6.144", "ABCD", base, 1)},
        {"port 80 is not written", numbered(1, 1), 5, "h", 80, false, "", 128,
         header(6, 1) + entry("6.144", "", "http://h/hls/live/", 1)},
        {"port 443 with TLS is not written", numbered(1, 1), 5, "h", 443, true, "", 128,
         header(6, 1) + entry("6.144", "", "https://h/hls/live/", 1)},
        {"port 443 without TLS is", numbered(1, 1), 5, "h", 443, false, "", 128,
         header(6, 1) + entry("6.144", "", "http://h:443/hls/live/", 1)},
        {"TLS on 8443", numbered(1, 1), 5, "h", 8443, true, "", 128,
         header(6, 1) + entry("6.144", "", "https://h:8443/hls/live/", 1)},
        {"empty host", numbered(1, 1), 5, "", 40000, false, "", 128,
         header(6, 1) + entry("6.144", "", "http://:40000/hls/live/", 1)},
        {"64 kbit/s", {}, 5, plain, "", 64, header(12, 1)},
        {"320 kbit/s", numbered(1, 1, 2.4), 5, plain, "", 320,
         header(3, 1) + entry("2.4", "", base, 1)},
        {"zero bitrate takes the default", {}, 5, plain, "", 0, header(6, 1)},
        // A segment longer than the size suggests (a variable bitrate): the target covers it.
        {"target covers a longer segment", numbered(1, 1, 7.6), 5, plain, "", 128,
         header(8, 1) + entry("7.6", "", base, 1)},
        {"half a second rounds up", numbered(1, 1, 6.5), 5, plain, "", 128,
         header(7, 1) + entry("6.5", "", base, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HLSMediaPlaylist playlist;
        playlist.address = c.address;
        playlist.mount = "/live";
        playlist.title = c.title;
        playlist.bitrate = c.bitrate;
        // Matches the default size, so 128 kbit/s gives the 6.144 s segments and target 6 used
        // throughout the table.
        playlist.segmentSize = 98304;
        playlist.maxSegments = c.maxSegments;
        playlist.segments = c.segments;
        // The prefix checks that the function appends to `out` and does not overwrite it.
        std::string out = "kept:";
        const int target = appendMediaPlaylist(out, playlist);
        EXPECT_EQ(out, "kept:" + c.expected);
        // The returned target must be the one computed from the listed segments alone, so the
        // returned number and the printed TARGETDURATION agree.
        EXPECT_EQ(target, hlsTargetDuration(playlist.segmentSize, c.bitrate,
                                            listedSegments(c.segments, c.maxSegments)));
    }
}

TEST(HLSPlaylist, MasterPlaylistText) {
    // Captures log output; only the Ogg case should warn, as the check at the end expects.
    LogCapture log;
    struct Case {
        const char* name;
        AudioFormat format;
        const char* host;
        uint16_t port;
        bool tls;
        const char* extraQuery;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"AAC with a query", AudioFormat::AAC, "h", 8000, false, "t=1",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\n"
         "http://h:8000/live/hls.m3u8?lsid=42&t=1\n"},
        {"MP3 names no codec, port 80 is written", AudioFormat::MPEG, "h", 80, false, "",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000\nhttp://h:80/live/hls.m3u8?lsid=42\n"},
        {"TLS on 443", AudioFormat::MPEG, "h", 443, true, "",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000\nhttps://h:443/live/hls.m3u8?lsid=42\n"},
        {"Ogg is announced as AAC", AudioFormat::Ogg, "", 8000, false, "",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\n"
         "http://:8000/live/hls.m3u8?lsid=42\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HLSMasterPlaylist playlist;
        // Unlike the media playlist, the master playlist URL always keeps the port, even 80 or
        // 443.
        playlist.address = {c.host, c.port, c.tls};
        playlist.mount = "/live";
        playlist.audioFormat = c.format;
        playlist.bitrate = 128;
        playlist.lsid = "42";
        playlist.extraQuery = c.extraQuery;
        std::string out;
        appendMasterPlaylist(out, playlist);
        EXPECT_EQ(out, c.expected);
    }
    // Exactly one warning for four cases, and it names the mount.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[warning] /live: Unhandled sync type for HLS."});
}

// 0.1 + 0.2 is not exactly 0.3 in binary and must still print "0.3". 100 * 1152 / 44100 =
// 2.612244… prints as 2.61224, and 1234567.8 prints as whole digits, not in exponent form.
TEST(HLSPlaylist, DurationsPrintWithoutFloatNoise) {
    const std::pair<double, const char*> cases[] = {
        {6.144, "6.144"},       {6.0, "6"},         {5.99956, "5.99956"},
        {6.0000001, "6"},       {0.1 + 0.2, "0.3"}, {100 * 1152 / 44100.0, "2.61224"},
        {1234567.8, "1234568"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(formatSegmentDuration(value), text) << value;
    }
}

// 98304 bytes * 8 / 128000 bit/s = 6.144 s, which gives 6. A zero or negative bitrate falls back
// to the default. 2^40 bytes at 1 kbit/s is about 8.8e9 s, which is clamped to INT_MAX instead of
// overflowing an int.
TEST(HLSPlaylist, TargetDurationFromSizeAndBitrate) {
    EXPECT_EQ(hlsTargetDuration(98304, 128, {}), 6);
    EXPECT_EQ(hlsTargetDuration(98304, 64, {}), 12);
    EXPECT_EQ(hlsTargetDuration(98304, 320, {}), 3);
    EXPECT_EQ(hlsTargetDuration(98304, 0, {}), kDefaultHLSTargetDuration);
    EXPECT_EQ(hlsTargetDuration(98304, -5, {}), kDefaultHLSTargetDuration);
    EXPECT_EQ(hlsTargetDuration(uint64_t{1} << 40, 1, {}), INT_MAX);
}

// The first 73 bytes are a 10-byte ID3v2.4 tag header with size 63, then a 10-byte PRIV frame
// header with size 53. The 53 bytes are the 44-character owner, its terminator, and the 8-byte
// big-endian timestamp. A TIT2 title tag follows, whose frame holds encoding byte 3 (UTF-8), the
// text and a zero terminator.
TEST(PackedAudioHeader, TagsByteForByte) {
    std::vector<uint8_t> expected = {'I', 'D', '3', 4,   0, 0, 0, 0,  0, 63,
                                     'P', 'R', 'I', 'V', 0, 0, 0, 53, 0, 0};
    const std::string owner = "com.apple.streaming.transportStreamTimestamp";
    expected.insert(expected.end(), owner.begin(), owner.end());
    expected.push_back(0);
    for (uint8_t b : {0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89}) {
        expected.push_back(b);
    }
    ASSERT_EQ(expected.size(), 73u);
    const std::vector<uint8_t> titleTag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 14,  'T', 'I',
                                           'T', '2', 0,   0, 0, 4, 0, 0, 3, 'A', 'b', 0};
    std::vector<uint8_t> withTitle = expected;
    withTitle.insert(withTitle.end(), titleTag.begin(), titleTag.end());
    EXPECT_EQ(packedAudioHeader(0x123456789, "Ab"), withTitle);

    // An empty title: tag size 12, frame size 2, the encoding byte and the terminator.
    const std::vector<uint8_t> empty = packedAudioHeader(0, "");
    // 73 bytes plus a 10-byte tag header, a 10-byte frame header and the 2 frame bytes.
    ASSERT_EQ(empty.size(), 73u + 22u);
    // Bytes 65..72 are the timestamp, all zero for timestamp 0.
    EXPECT_EQ(std::vector<uint8_t>(empty.begin() + 65, empty.begin() + 73),
              std::vector<uint8_t>(8, 0));
    EXPECT_EQ(std::vector<uint8_t>(empty.begin() + 73, empty.end()),
              (std::vector<uint8_t>{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 12, 'T',
                                    'I', 'T', '2', 0, 0, 0, 2, 0, 0, 3,  0}));

    // Syncsafe sizes carry 7 bits per byte.
    const std::vector<uint8_t> long200 = packedAudioHeader(0, std::string(200, 'x'));
    // Bytes 6..9 of the title tag hold its size: 200 characters plus the encoding byte and
    // terminator make a 202-byte frame, plus its 10-byte header gives 212.
    EXPECT_EQ(std::vector<uint8_t>(long200.begin() + 73 + 6, long200.begin() + 73 + 10),
              (std::vector<uint8_t>{0, 0, 1, 212 - 128}));  // 212 = 1 * 128 + 84
}

// Expected value is samples * 90000 / rate, truncated: 1152 * 90000 / 44100 = 2351.02 gives 2351.
TEST(PackedAudioHeader, TimestampOnTheNinetyKilohertzClock) {
    EXPECT_EQ(hlsTimestamp(0, 44100), 0u);
    EXPECT_EQ(hlsTimestamp(44100, 44100), 90000u);
    EXPECT_EQ(hlsTimestamp(1152, 44100), 2351u);  // 2351.02 truncated
    EXPECT_EQ(hlsTimestamp(1024, 22050), 4179u);  // 4179.59 truncated
    // Results wrap to 33 bits, so 2^33 + 5 ticks gives 5.
    EXPECT_EQ(hlsTimestamp((uint64_t{1} << 33) + 5, 90000), 5u);
    // A zero sample rate yields 0 instead of a division by zero.
    EXPECT_EQ(hlsTimestamp(1000, 0), 0u);
}

// A nonzero mount value wins, then the server value, then the defaults 98304 bytes and 5 segments.
// A size of 1024 is rejected at both levels while 1025 is kept, and a size that is too large is
// clamped to `most`.
TEST(HLSSettings, MountThenServerThenDefault) {
    struct Case {
        HLSSettings mount;
        HLSSettings server;
        uint64_t size;
        uint32_t segments;
    };
    // The largest segment size expected: one copy buffer below INT32_MAX.
    const uint64_t most = static_cast<uint64_t>(INT32_MAX) - HLSSegmenter::kCopyBufferBytes;
    const Case cases[] = {
        {{0, 0}, {0, 0}, 98304, 5},
        {{1024, 0}, {1024, 0}, 98304, 5},
        {{1025, 3}, {2000, 7}, 1025, 3},
        {{0, 0}, {2000, 7}, 2000, 7},
        {{uint64_t{10} << 30, 0}, {0, 0}, most, 5},
    };
    for (const Case& c : cases) {
        const HLSSettings s = effectiveHLSSettings(c.mount, c.server);
        EXPECT_EQ(s.segmentSize, c.size);
        EXPECT_EQ(s.maxSegments, c.segments);
    }
}

TEST(HLSSegmentFiles, DirectoryStaysInsideTheWebRootsHLSFolder) {
    // The URL path mirrors the directory layout under the web root.
    EXPECT_EQ(hlsPathForMount("/live"), "/hls/live");
    // A mount is accepted only if it starts with '/' and has no empty, "." or ".." component and
    // no space or line break. Percent escapes, backslashes and "..." stay literal names, and a
    // rejected mount gives an empty path.
    const std::pair<const char*, const char*> cases[] = {
        {"/live", "/srv/www/hls/live"},
        {"/a/b", "/srv/www/hls/a/b"},
        {"/%2e%2e", "/srv/www/hls/%2e%2e"},
        {"/...", "/srv/www/hls/..."},
        {"/a\\..\\..", "/srv/www/hls/a\\..\\.."},
        {"/..", ""},
        {"/../x", ""},
        {"/a/../../../etc", ""},
        {"/./x", ""},
        {"/a//b", ""},
        {"/", ""},
        {"", ""},
        {"live", ""},
        {"/x\ny", ""},
        {"/x y", ""},
    };
    for (const auto& [mount, dir] : cases) {
        EXPECT_EQ(hlsSegmentDirectory("/srv/www", mount).string(), dir) << mount;
    }
    // A trailing slash on the root does not double the separator.
    EXPECT_EQ(hlsSegmentDirectory("/srv/www/", "/live").string(), "/srv/www/hls/live");
    EXPECT_EQ(hlsSegmentDirectory("", "/live").string(), "");
}

// Names are `segment_<digits>_<digits>.<aac|mp3>`. Other extensions, empty or non-digit numbers,
// extra prefixes or suffixes and a missing extension are all rejected.
TEST(HLSSegmentFiles, NamesOfSegments) {
    EXPECT_EQ(hlsSegmentName(1700000000, 3, "mp3"), "segment_1700000000_3.mp3");
    for (const char* name : {"segment_1_1.aac", "segment_1700000000_12.mp3"}) {
        EXPECT_TRUE(isHLSSegmentName(name)) << name;
    }
    for (const char* name :
         {"segment_1_1.ts", "segment__1.aac", "segment_1_.aac", "segment_1_1.aac.bak",
          "xsegment_1_1.aac", "segment_a_1.mp3", "keep.txt", "segment_1_1"}) {
        EXPECT_FALSE(isHLSSegmentName(name)) << name;
    }
}

}  // namespace
