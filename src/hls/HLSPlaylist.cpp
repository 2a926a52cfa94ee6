/*
 * Builds the text of a mount's two HLS playlists. appendMediaPlaylist keeps only the newest
 * maxSegments segments, derives the target duration from segment size, bitrate and listed
 * durations, then writes one EXTINF line and one absolute URL per segment, all carrying the title
 * with its line breaks removed. appendMasterPlaylist writes a single variant pointing at the
 * mount's hls.m3u8 with the lsid, announcing a codec chosen from the audio format.
 */
#include "hls/HLSPlaylist.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "audio/AudioFormat.h"
#include "hls/HLSSegmentFiles.h"
#include "logger/Logger.h"

namespace {

// Only a capacity hint ahead of appending; longer playlists still grow the string.
constexpr size_t kReserve = 512;
// At or above this, six significant digits would switch to exponent form.
constexpr double kExponentFrom = 1e6;

// Saturates instead of overflowing the cast, so an enormous segment size at a tiny bitrate yields
// INT_MAX.
int clampToInt(double value) {
    return value >= INT_MAX ? INT_MAX : static_cast<int>(value);
}

std::string baseURL(const HLSPlaylistAddress& address, const std::string& mount) {
    const uint16_t defaultPort = address.tls ? 443 : 80;
    std::string url = fmt::format("{}://{}", address.tls ? "https" : "http", address.host);
    if (address.port != defaultPort) {
        url = fmt::format("{}:{}", url, address.port);
    }
    return url + hlsPathForMount(mount) + "/";
}

std::string withoutLineBreaks(std::string text) {
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
}

}  // namespace

std::span<const HLSPlaylistSegment> listedSegments(std::span<const HLSPlaylistSegment> all,
                                                   uint32_t maxSegments) {
    // Five segments with maxSegments 3 give subspan(2), the newest three; fewer than maxSegments
    // give all of them.
    return all.subspan(all.size() > maxSegments ? all.size() - maxSegments : 0);
}

int hlsTargetDuration(uint64_t segmentSize, int32_t bitrate,
                      std::span<const HLSPlaylistSegment> listed) {
    int target = kDefaultHLSTargetDuration;
    if (bitrate > 0) {
        // Example: 98304 bytes * 8 = 786432 bits, over 128 * 1024 = 131072 bits per second, gives
        // 6.
        target = clampToInt(std::ceil(static_cast<double>(segmentSize) * 8.0 /
                                      (static_cast<double>(bitrate) * 1024.0)));
    }
    for (const HLSPlaylistSegment& segment : listed) {
        // A listed 6.6 s segment rounds to 7 and lifts a target of 6 to 7.
        target = std::max(target, clampToInt(std::round(segment.duration)));
    }
    return target;
}

std::string formatSegmentDuration(double seconds) {
    // With {:g}, 1000000 would print as 1e+06; {:.0f} prints 1000000 and drops the fraction.
    if (seconds >= kExponentFrom) {
        return fmt::format("{:.0f}", seconds);
    }
    return fmt::format("{:g}", seconds);
}

int appendMediaPlaylist(std::string& out, const HLSMediaPlaylist& playlist) {
    out.reserve(out.size() + kReserve);
    const auto listed = listedSegments(playlist.segments, playlist.maxSegments);
    // An empty list still announces media sequence 1.
    const uint64_t mediaSequence = listed.empty() ? 1 : listed.front().sequence;
    const int target = hlsTargetDuration(playlist.segmentSize, playlist.bitrate, listed);

    fmt::format_to(
        std::back_inserter(out),
        "#EXTM3U\n#EXT-X-TARGETDURATION:{}\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:{}\n", target,
        mediaSequence);
    const std::string base = baseURL(playlist.address, playlist.mount);
    const std::string title = withoutLineBreaks(playlist.title);
    for (const HLSPlaylistSegment& segment : listed) {
        fmt::format_to(std::back_inserter(out), "#EXTINF:{},{}\n{}{}\n",
                       formatSegmentDuration(segment.duration), title, base, segment.name);
    }
    return target;
}

void appendMasterPlaylist(std::string& out, const HLSMasterPlaylist& playlist) {
    out.reserve(out.size() + kReserve);
    std::string codec = "mp4a.40.2";
    if (playlist.audioFormat == AudioFormat::MPEG) {
        codec = "mp3";
    } else if (playlist.audioFormat != AudioFormat::AAC) {
        LOG(LogLevel::Warning, "{}: Unhandled sync type for HLS.", playlist.mount);
    }
    // Multiplied in 64 bits, so a bitrate near INT32_MAX cannot overflow.
    const int64_t bandwidth = int64_t{playlist.bitrate} * 1000;
    std::string uri =
        fmt::format("{}://{}:{}{}/hls.m3u8?lsid={}", playlist.address.tls ? "https" : "http",
                    playlist.address.host, playlist.address.port, playlist.mount, playlist.lsid);
    if (!playlist.extraQuery.empty()) {
        uri += "&" + playlist.extraQuery;
    }
    // MPEG audio gets no CODECS attribute; every other format is announced as AAC.
    const std::string codecAttribute = codec == "mp3" ? "" : ",CODECS=\"" + codec + "\"";
    fmt::format_to(std::back_inserter(out), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH={}{}\n{}\n",
                   bandwidth, codecAttribute, uri);
}
