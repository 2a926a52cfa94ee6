#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/CodecKind.h"
#include "streaming/SourceState.h"
#include "streaming/TitleHistory.h"

class HTTPSourceSession;
class StreamingServices;

// What the health documents show of one connected source, copied from the source while the
// source map is held, so that the documents are written without any lock.
struct MountHealth {
    std::string mount;
    std::string pool = "default";
    uint32_t listeners = 0;
    std::string title;
    SourceState state = SourceState::Initialized;
    int32_t bitrate = 0;
    int32_t channels = 0;
    int32_t samplerate = 0;
    CodecKind codec = CodecKind::Uninitialized;
    std::optional<std::string> contentType;  // the source request's content-type, if sent
};

// The server's health: its connected sources in mount order, and the figures the
// configuration asks the document to show.
struct HealthStatus {
    std::vector<MountHealth> mounts;
    std::optional<double> bandwidthMbps;  // only with a bandwidth limit
    std::optional<bool> relayHealthy;     // only with a relay health URL
    std::string configVersion;            // shown when not empty
    int64_t configLoadTime = 0;           // 100-ns ticks since 1970-01-01 UTC
};

// The source's figures (its listeners counted in the registry).
MountHealth collectMountHealth(const std::string& mount, const HTTPSourceSession& source,
                               StreamingServices& streaming);
// Every connected source under the source map's shared lock, and the health checker's figures
// the configuration asks to show (read once by the caller, so that the document and the reply
// status agree).
HealthStatus collectHealthStatus(StreamingServices& streaming, float measuredMbps,
                                 bool relayHealthy);

// The status of a /health reply: over capacity wins over a failed relay probe.
struct HealthVerdict {
    int status;
    const char* reason;
};
HealthVerdict healthVerdict(bool overCapacity, bool relayHealthy);

// The health object of one mount: format, listener_count, metadata.now_playing, status.
nlohmann::json buildMountHealthJSON(const MountHealth& mount);
// /health: every mount, the listeners per pool, the totals and the checker's figures.
std::string buildHealthJSON(const HealthStatus& status);
// /<mount>/health.
std::string buildMountHealthDocument(const MountHealth& mount);
// /<mount>/metadata-history: the titles newest first with their times in milliseconds; the
// text "null" for an empty history.
std::string buildMetadataHistoryJSON(const std::vector<TitleHistoryEntry>& history);
