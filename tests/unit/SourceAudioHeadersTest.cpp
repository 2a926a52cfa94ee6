/*
 * Tests how parseSourceAudioHeaders fills SourceAudioParameters from ice- and icy- headers and
 * from content-type, and how makeFormatKey builds its key. A header that is missing, not a whole
 * number, out of range or not positive leaves the default: bitrate 128, sample rate 44100, two
 * channels. Parsing may also rewrite the stored content-type.
 */
#include <gtest/gtest.h>

#include "streaming/SourceAudioHeaders.h"

namespace {

// The map is taken by non-const reference because parsing can rewrite it: audio/ogg is stored back
// as application/ogg.
SourceAudioParameters parse(std::map<std::string, std::string>& headers) {
    SourceAudioParameters params;
    parseSourceAudioHeaders(headers, params);
    return params;
}

}  // namespace

TEST(SourceAudioHeaders, LaterHeaderWinsAndBadNumbersAreIgnored) {
    // In std::map's sorted order the icy- keys follow the ice- keys, so icy-br 96 overrides
    // ice-bitrate 64 and icy-sr 22050 overrides 48000; "two" is not a number, so channels stay 2.
    std::map<std::string, std::string> headers{{"ice-bitrate", "64"},
                                               {"icy-br", "96"},
                                               {"ice-samplerate", "48000"},
                                               {"icy-sr", "22050"},
                                               {"ice-channels", "two"}};
    auto p = parse(headers);
    EXPECT_EQ(p.bitrate, 96);
    EXPECT_EQ(p.samplerate, 22050);
    EXPECT_EQ(p.inputSamplerate, 22050);
    EXPECT_EQ(p.channels, 2);

    // "12x" has trailing text and "99999999999" does not fit, so bitrate stays 128 and sample rate
    // 44100; neither samplerate header here changes the rate.
    std::map<std::string, std::string> odd{{"ice-bitrate", "12x"},
                                           {"ice-samplerate", "99999999999"},
                                           {"icy-channels", "1"},
                                           {"icy-samplerate", "+32000"}};
    p = parse(odd);
    EXPECT_EQ(p.bitrate, 128);
    EXPECT_EQ(p.samplerate, 44100);
    EXPECT_EQ(p.channels, 1);
}

TEST(SourceAudioHeaders, NonPositiveValuesFallBackToDefaults) {
    std::map<std::string, std::string> headers{
        {"ice-bitrate", "0"}, {"ice-samplerate", "-5"}, {"ice-channels", "0"}};
    auto p = parse(headers);
    EXPECT_EQ(p.bitrate, 128);
    EXPECT_EQ(p.samplerate, 44100);
    EXPECT_EQ(p.channels, 2);
}

TEST(SourceAudioHeaders, ContentTypeSelectsFormat) {
    struct Case {
        const char* type;
        AudioFormat format;
        bool ogg;
        const char* stored;
    };
    // Matching is case-sensitive: "AUDIO/AAC" is unknown and falls back to MPEG but is stored
    // unchanged. Only the Ogg types set oggHeadersPending.
    const Case cases[] = {
        {"audio/aac", AudioFormat::AAC, false, "audio/aac"},
        {"audio/aacp", AudioFormat::AAC, false, "audio/aacp"},
        {"audio/mpeg", AudioFormat::MPEG, false, "audio/mpeg"},
        {"application/ogg", AudioFormat::Ogg, true, "application/ogg"},
        {"audio/ogg", AudioFormat::Ogg, true, "application/ogg"},
        {"audio/mpeg; charset=x", AudioFormat::MPEG, false, "audio/mpeg; charset=x"},
        {"AUDIO/AAC", AudioFormat::MPEG, false, "AUDIO/AAC"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> headers{{"content-type", c.type}};
        auto p = parse(headers);
        EXPECT_EQ(p.format, c.format) << c.type;
        EXPECT_EQ(p.oggHeadersPending, c.ogg) << c.type;
        EXPECT_EQ(headers["content-type"], c.stored) << c.type;
    }
    std::map<std::string, std::string> none;
    EXPECT_EQ(parse(none).format, AudioFormat::MPEG);
}

TEST(SourceAudioHeaders, FormatKeyJoinsRateChannelsAndType) {
    // The decimal rate, channel count and type are joined without separators: 48000, 1 and "" give
    // "480001".
    EXPECT_EQ(makeFormatKey(44100, 2, "audio/mpeg"), "441002audio/mpeg");
    EXPECT_EQ(makeFormatKey(48000, 1, ""), "480001");
    EXPECT_NE(makeFormatKey(44100, 2, "audio/mpeg"), makeFormatKey(44100, 1, "audio/mpeg"));
}
