#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "audio/AudioFormat.h"

// The two playlists of a mount's HLS stream, made as text on every request (RFC 8216).

// Target duration when the stream's bitrate is not known (and of a paused segmenter).
inline constexpr int kDefaultHLSTargetDuration = 6;

// How the request reached us: the URLs of a playlist point back at the same place.
struct HLSPlaylistAddress {
    std::string host;  // linkHost: the configured host name, else the request's; never empty
    uint16_t port = 0;
    bool tls = false;
};

// One finished segment file.
struct HLSPlaylistSegment {
    std::string name;  // file name, also the last URL component
    uint64_t sequence = 0;
    double duration = 0;  // seconds of audio
};

struct HLSMediaPlaylist {
    HLSPlaylistAddress address;
    std::string mount;
    std::string title;    // the source's current title; line breaks are dropped
    int32_t bitrate = 0;  // kbit/s
    uint64_t segmentSize = 0;
    uint32_t maxSegments = 0;
    std::span<const HLSPlaylistSegment> segments;  // every finished segment, oldest first
};

struct HLSMasterPlaylist {
    HLSPlaylistAddress address;
    std::string mount;
    AudioFormat audioFormat = AudioFormat::AAC;  // of the source
    int32_t bitrate = 0;                         // kbit/s
    std::string lsid;                            // listener session id, decimal
    std::string extraQuery;                      // the request's query without "?"; may be empty
};

// The segments a media playlist lists: the newest maxSegments of all (oldest first).
std::span<const HLSPlaylistSegment> listedSegments(std::span<const HLSPlaylistSegment> all,
                                                   uint32_t maxSegments);

// Seconds a segment of segmentSize bytes lasts at bitrate, rounded up: 6 at 128 kbit/s with
// 98304-byte segments. A bitrate that is not positive gives kDefaultHLSTargetDuration. Never
// below a listed segment's duration rounded to the nearest second, which players require.
int hlsTargetDuration(uint64_t segmentSize, int32_t bitrate,
                      std::span<const HLSPlaylistSegment> listed);

// A duration in at most six significant digits, without trailing zeros or a trailing point
// and never in exponent form: 6.144, 6, 5.99956.
std::string formatSegmentDuration(double seconds);

// Appends the media playlist listing the newest maxSegments segments, and returns its target
// duration.
int appendMediaPlaylist(std::string& out, const HLSMediaPlaylist& playlist);

// Appends the master playlist: one variant, the mount's own hls.m3u8 carrying the lsid. An
// audio format other than AAC and MPEG audio logs "{}: Unhandled sync type for HLS." and is
// announced as AAC.
void appendMasterPlaylist(std::string& out, const HLSMasterPlaylist& playlist);
