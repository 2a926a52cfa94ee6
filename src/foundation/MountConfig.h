/*
 * Holds the settings of one mount as plain public fields with defaults, which any code can set
 * directly. Each setter copies its argument into the field of the same name, and setCustomHeaders
 * takes its pointer by value and moves it in. The header rules are held as a shared pointer to a
 * const CustomHeadersConfig, so copies of a MountConfig, and several mounts, can point at one rule
 * set without copying it, and none of them can change it through this pointer.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CustomHeadersConfig.h"

// Settings of one mount ("/*" is the default entry).
struct MountConfig {
    // The only field that names the entry itself; the other fields hold its settings.
    std::string name;
    std::string username;
    std::string password;
    int32_t maxListeners = 0;
    uint32_t maxListenerDuration = 0;
    std::string streamAuthUrl;
    std::string streamAuthHeader;
    std::string listenerAddUrl;
    std::string listenerAddHeader;
    std::string listenerRemoveUrl;
    std::string midrollWebhookUrl;
    std::vector<std::string> forwardedHeaders;
    std::string headerPrefix;
    std::string fallbackMount;
    bool fallbackOverride = false;
    bool fallbackEnabled = true;
    bool hidden = false;
    std::string healthPassword;
    std::string pool;
    std::string contentType;
    std::string channels;
    std::string sampleRate;
    std::string bitrate;
    std::string relayUrl;
    bool relayEnabled = false;
    bool onDemand = false;
    bool autoStop = false;
    bool hlsRelay = false;
    bool hlsEnabled = false;
    uint64_t hlsSegmentSize = 0;
    uint32_t hlsMaxSegments = 0;
    std::string prerollUrl;
    std::string postrollUrl;
    // Null when setCustomHeaders was never called with a pointer.
    std::shared_ptr<const CustomHeadersConfig> customHeaders;

    void setName(const std::string& v) { name = v; }
    void setBitrate(const std::string& v) { bitrate = v; }
    void setChannels(const std::string& v) { channels = v; }
    void setSampleRate(const std::string& v) { sampleRate = v; }
    void setPool(const std::string& v) { pool = v; }
    void setPrerollUrl(const std::string& v) { prerollUrl = v; }
    void setPostrollUrl(const std::string& v) { postrollUrl = v; }
    void setMidrollWebhookUrl(const std::string& v) { midrollWebhookUrl = v; }
    void setRelayUrl(const std::string& v) { relayUrl = v; }
    void setStreamAuthUrl(const std::string& v) { streamAuthUrl = v; }
    void setStreamAuthHeader(const std::string& v) { streamAuthHeader = v; }
    void setListenerAddUrl(const std::string& v) { listenerAddUrl = v; }
    void setListenerAddHeader(const std::string& v) { listenerAddHeader = v; }
    void setListenerRemoveUrl(const std::string& v) { listenerRemoveUrl = v; }
    void setForwardedHeaders(const std::vector<std::string>& v) { forwardedHeaders = v; }
    void setHeaderPrefix(const std::string& v) { headerPrefix = v; }
    // The pointer is moved in, so no extra reference-count change happens beyond the copy made for
    // the argument.
    void setCustomHeaders(std::shared_ptr<const CustomHeadersConfig> h) {
        customHeaders = std::move(h);
    }
};
