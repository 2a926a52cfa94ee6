#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/HeaderMap.h"

// Plain copies of what the status documents show. They are filled while the source map, the
// listener registry and each source's locks are held, and turned into text only after every
// lock is released: building a document never holds up a source, a listener admission or a
// title change. Strings are copied as received; the serialisers make them safe.
// Times are wall-clock 100-nanosecond ticks since 1970-01-01 UTC.

// The header fields of a source's request that the documents show.
struct SourceRequestFields {
    std::string audioInfo;                   // ice-audio-info, empty when absent
    std::string genre;                       // ice-genre, empty when absent
    std::string name;                        // ice-name, empty when absent
    std::string description;                 // ice-description, empty when absent
    std::string url;                         // ice-url, empty when absent
    std::string userAgent;                   // user-agent, empty when absent
    std::optional<std::string> contentType;  // content-type
    std::optional<std::string> publicFlag;   // ice-public

    static SourceRequestFields fromHeaders(const HeaderMap& headers);
};

// The mount configuration's part (the mount's own entry, else the "/*" entry).
struct MountStatusSettings {
    int32_t maxListeners = 0;
    bool hidden = false;
};

// One connected source, in the documents' terms.
struct SourceStatus {
    std::string mount;
    // Empty when neither the mount nor "/*" is configured: /admin/stats then leaves out the
    // elements that describe the configured mount, and the JSON document and the status
    // page leave the mount out.
    std::optional<MountStatusSettings> settings;
    SourceRequestFields request;
    std::string clientAddress;  // the source connection's client address
    std::string title;          // the current title
    int32_t bitrate = 128;      // kbit/s
    int32_t samplerate = 44100;
    int32_t channels = 2;
    uint32_t listeners = 0;        // listeners registered under the mount
    int64_t connectedSeconds = 0;  // whole seconds since the session was created (monotonic)
    int64_t streamStart = 0;       // wall-clock creation time of the session
    std::optional<int64_t> lastTitleTime;  // time of the newest title-history entry
    uint64_t queueSize = 0;                // capacity of the source's audio buffer in bytes

    bool visible() const { return settings && !settings->hidden; }
};

// The whole server at one moment.
struct ServerStatus {
    std::string hostname;  // icecast.hostname
    // The host the mounts' links name: linkHost of the request, never empty.
    std::string linkHost;
    // The listen socket the mounts' links name (publicListenSocket); port 0 writes none.
    bool listenTLS = false;
    uint16_t listenPort = 0;
    int64_t serverStart = 0;      // creation time of the listening server that took the request
    uint32_t totalListeners = 0;  // every registered listener
    std::vector<SourceStatus> sources;  // in ascending mount name, as the source map holds them
};

// One listener of /admin/listclients.
struct ListenerStatus {
    std::string clientAddress;
    std::string userAgent;  // its request's user-agent, empty when absent
    int64_t connectedSeconds = 0;
    uint64_t id = 0;
};

// The listeners registered under one mount, in the registry's order for that mount. The
// mount need not have a source.
struct MountListenersStatus {
    std::string mount;
    std::vector<ListenerStatus> listeners;
};
