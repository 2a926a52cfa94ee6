#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/AudioFormat.h"

// One ad of a midroll break, made once its file is in memory and then shared, unchanged, by
// every listener that plays it and by the source (for listeners that join during the break).
struct MidrollAd {
    std::shared_ptr<const std::string> audio;  // the whole ad file
    int32_t durationMsec = 0;                  // the ad's slot in the break
    int32_t offsetMsec = 0;                    // where the slot starts within the break
    std::string title;                         // sent as the ICY title while the ad plays
    // The start of the break the ad was made for (steady clock, nanoseconds): a new break
    // replaces the one before, whose late ads are then not played.
    int64_t breakStart = 0;
};

// Where finished ads go: the listeners of the mount and the source's list of the break's ads.
// The streaming core implements it; the ads folder knows no session.
class MidrollAdSink {
  public:
    virtual ~MidrollAdSink() = default;
    virtual void deliverAd(const std::shared_ptr<const MidrollAd>& ad) = 0;
    // The list was accepted: the break's timer starts (before any ad file is ready). Answers
    // the break's start, which the list's ads carry.
    virtual int64_t startAdBreak(int32_t totalDurationMsec) = 0;
    // The format whose whole frames an ad's file must hold to be played; none: any bytes.
    virtual std::optional<AudioFormat> audioFormat() const = 0;
};
