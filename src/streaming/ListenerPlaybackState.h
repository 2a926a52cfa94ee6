#pragma once

#include <cstdint>

// What a listener is sending: the live stream or an ad in its place.
enum class ListenerPlaybackState : int32_t {
    Live = 0,
    Preroll = 1,
    Postroll = 2,
    MidrollAd = 3,
};
