/*
 * Checks the pure helpers that set up a listener: send pacing, the cap on unsent bytes, hold-back
 * size, start mode, relay detection and time limits, worked out from numbers or from request and
 * source header maps, plus the response head built from source headers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <tuple>

#include "streaming/ListenerResponseHead.h"
#include "streaming/ListenerSettings.h"

using namespace listener_settings;

TEST(ListenerSettings, PacingIntervalByIdAndCodec) {
    // Pacing is 300 ms plus a part taken from the id (123 gives 323, 49 gives 349), while FLAC
    // gets a fixed 150 ms whatever the id.
    EXPECT_EQ(sendIntervalMs(123, CodecKind::MP3), 323);
    EXPECT_EQ(sendIntervalMs(0, CodecKind::Uninitialized), 300);
    EXPECT_EQ(sendIntervalMs(49, CodecKind::Vorbis), 349);
    EXPECT_EQ(sendIntervalMs(123, CodecKind::FLAC), 150);
}

TEST(ListenerSettings, UnsentLimitFromBitrateAndDeadline) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    // Four deadlines of the stream: 15 s at 128 kbps is a minute of it; an unknown bitrate
    // counts as 128 kbps; never under 32 kB, never over 16 MB.
    const std::tuple<int32_t, nanoseconds, int32_t> cases[] = {
        {128, milliseconds(15000), 960000},    {320, milliseconds(15000), 2400000},
        {0, milliseconds(15000), 960000},      {-1, milliseconds(15000), 960000},
        {128, milliseconds(2000), 128000},     {128, milliseconds(100), 32768},
        {24, milliseconds(2000), 32768},       {128, milliseconds(0), 32768},
        {9000, milliseconds(60000), 16777216}, {128, nanoseconds::max(), 16777216},
    };
    for (auto [bitrate, deadline, expected] : cases) {
        EXPECT_EQ(unsentLimitBytes(bitrate, deadline), expected)
            << bitrate << " kbps, " << deadline.count() << " ns";
    }
}

TEST(ListenerSettings, HoldBackFromSourceBitrate) {
    // Within 32..512 the hold-back grows in proportion to ice-bitrate (32 gives 852, and four
    // times that bitrate, 128, gives four times the bytes, 3408). Out of range, non-numeric,
    // trailing text and a missing header all give 1024.
    const std::pair<const char*, int32_t> cases[] = {
        {"128", 3408}, {"32", 852},   {"512", 13632}, {"31", 1024},
        {"513", 1024}, {"abc", 1024}, {"", 1024},     {"128kbps", 1024},
    };
    for (auto [value, expected] : cases) {
        EXPECT_EQ(holdBackBytes({{"ice-bitrate", value}}), expected) << value;
    }
    EXPECT_EQ(holdBackBytes({}), 1024);
}

TEST(ListenerSettings, LatencyParameterToStartMode) {
    using enum ReaderStartMode;
    // Matching is case-sensitive: only the exact lowercase words pick a mode, and anything else,
    // LOW and a missing parameter included, falls back to Medium.
    const std::pair<const char*, ReaderStartMode> cases[] = {
        {"high", High}, {"faststart", High}, {"medium", Medium}, {"mid", Medium},
        {"low", Low},   {"LOW", Medium},     {"", Medium},       {"fast", Medium},
    };
    for (auto [value, expected] : cases) {
        EXPECT_EQ(startModeForLatency({{"latency", value}}), expected) << value;
    }
    EXPECT_EQ(startModeForLatency({}), ReaderStartMode::Medium);
}

TEST(ListenerSettings, RelayClientByUserAgent) {
    // Only two exact user-agent values count; a lowercased or suffixed variant does not.
    EXPECT_TRUE(isRelayClient({{"user-agent", "zorvikstreamingserver"}}));
    EXPECT_TRUE(isRelayClient({{"user-agent", "Icecast 2.4.4"}}));
    EXPECT_FALSE(isRelayClient({{"user-agent", "icecast"}}));
    EXPECT_FALSE(isRelayClient({{"user-agent", "zorvikstreamingserver/2"}}));
    EXPECT_FALSE(isRelayClient({}));
}

TEST(ListenerSettings, TimeLimitParsing) {
    EXPECT_EQ(parseTimeLimit("30"), 30u);
    EXPECT_EQ(parseTimeLimit("+30"), 30u);
    // A leading sign is accepted, and -1 wraps to the largest 32-bit value; empty input or
    // trailing characters give no value.
    EXPECT_EQ(parseTimeLimit("-1"), 0xFFFFFFFFu);
    EXPECT_FALSE(parseTimeLimit("x").has_value());
    EXPECT_FALSE(parseTimeLimit("").has_value());
    EXPECT_FALSE(parseTimeLimit("30s").has_value());
}

TEST(ListenerResponseHead, FieldsFromSourceHeadersIcyWinsOverIce) {
    std::map<std::string, std::string> source = {
        {"content-type", "audio/aacp"}, {"ice-name", "Ice Name"}, {"icy-name", "Icy Name"},
        {"ice-genre", "Jazz"},          {"ice-public", "1"},      {"ice-audio-info", "x=1"},
    };
    // Bitrate, sample rate and the metadata interval come from the arguments rather than the
    // headers. icy-name replaces ice-name, and absent description and url still get empty lines.
    auto head = ListenerResponseHead::build(source, 96, 22050, 16384);
    EXPECT_EQ(head.contentTypeLine, "Content-Type: audio/aacp\r\n");
    const std::vector<std::string> expected = {
        "icy-br: 96",          "ice-audio-info: x=1", "icy-description: ",     "icy-genre: Jazz",
        "icy-name: Icy Name",  "icy-pub: 1",          "icy-samplerate: 22050", "icy-url: ",
        "Accept-Ranges: none", "Connection: Close",   "icy-metaint: 16384",
    };
    EXPECT_EQ(head.lines, expected);
}

TEST(ListenerResponseHead, DefaultsAndNoMetaintWithoutIcy) {
    // Without source headers the content type defaults to audio/mpeg, and ice-audio-info is built
    // from the rate arguments with two channels. An interval of 0 leaves out the icy-metaint line,
    // giving 10 lines instead of 11.
    auto head = ListenerResponseHead::build({}, 128, 44100, 0);
    EXPECT_EQ(head.contentTypeLine, "Content-Type: audio/mpeg\r\n");
    EXPECT_EQ(head.lines[1], "ice-audio-info: ice-samplerate=44100;ice-bitrate=128;ice-channels=2");
    EXPECT_EQ(head.lines[5], "icy-pub: 0");
    EXPECT_EQ(head.lines.size(), 10u);
}
