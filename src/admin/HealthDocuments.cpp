/*
 * Copies the figures of connected sources into plain MountHealth and HealthStatus values, then
 * turns those copies into JSON text for the health endpoints. collectMountHealth reads one
 * session, and collectHealthStatus runs it for each entry that the source map's forEach visits.
 * The bandwidth and relay figures are added only when the configuration enables them.
 * healthVerdict picks the reply status on its own, from the same figures the caller read. The
 * build functions touch only the copies, and all of them write their text through one serializer
 * so every document has the same format.
 */
#include "admin/HealthDocuments.h"

#include <nlohmann/json.hpp>

#include "audio/CodecKind.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/SourceState.h"
#include "streaming/StreamingServices.h"

using json = nlohmann::json;

namespace {

// Indentation 4, UTF-8 passed through, invalid UTF-8 (a title as an encoder sent it) replaced.
std::string serialize(const json& document) {
    // Without the replace handler, dump throws on invalid UTF-8, and one bad title would fail the
    // whole document; false keeps non-ASCII bytes rather than escaping them.
    return document.dump(4, ' ', false, json::error_handler_t::replace);
}

json streamFormatJSON(const MountHealth& mount) {
    json format = json::object();
    format["bitrate"] = mount.bitrate;
    format["channels"] = mount.channels;
    format["codec"] = codecKindName(mount.codec);
    // The key is omitted when the source sent no content-type; the other keys always appear, in
    // the sorted order that nlohmann's default object map gives.
    if (mount.contentType) {
        format["content_type"] = *mount.contentType;
    }
    format["samplerate"] = mount.samplerate;
    return format;
}

}  // namespace

MountHealth collectMountHealth(const std::string& mount, const HTTPSourceSession& source,
                               StreamingServices& streaming) {
    MountHealth health;
    health.mount = mount;
    // Without a mount configuration, the pool keeps its "default" value.
    if (auto config = source.mountConfig()) {
        health.pool = config->pool;
    }
    health.listeners = streaming.listeners().listenerCount(mount);
    if (auto title = source.titleSnapshot()) {
        health.title = *title;
    }
    health.state = source.state();
    health.bitrate = source.bitrate();
    health.channels = source.channels();
    health.samplerate = source.samplerate();
    health.codec = source.codec();
    const HeaderMap& headers = source.getRequestHeaders();
    if (auto it = headers.find("content-type"); it != headers.end()) {
        health.contentType = it->second;
    }
    return health;
}

HealthStatus collectHealthStatus(StreamingServices& streaming, float measuredMbps,
                                 bool relayHealthy) {
    HealthStatus status;
    streaming.sources().forEach(
        [&](const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source) {
            status.mounts.push_back(collectMountHealth(mount, *source, streaming));
        });
    const ServerConfig& config = streaming.config();
    // When there is no positive limit, the optional stays empty and buildHealthJSON omits
    // bandwidth_mbps.
    if (config.bandwidthLimitMbps > 0) {
        status.bandwidthMbps = measuredMbps;
    }
    // The optional is set, to true or false, exactly when a relay URL is configured.
    if (!config.rrHealthUrl.empty()) {
        status.relayHealthy = relayHealthy;
    }
    status.configVersion = config.configVersion;
    status.configLoadTime = config.loadTime;
    return status;
}

HealthVerdict healthVerdict(bool overCapacity, bool relayHealthy) {
    if (overCapacity) {
        return {403, "Over Capacity"};
    }
    if (!relayHealthy) {
        return {403, "Replication Failure"};
    }
    return {200, "OK"};
}

json buildMountHealthJSON(const MountHealth& mount) {
    json object = json::object();
    object["format"] = streamFormatJSON(mount);
    object["listener_count"] = mount.listeners;
    object["metadata"] = {{"now_playing", mount.title}};
    object["status"] = sourceStateName(mount.state);
    return object;
}

std::string buildHealthJSON(const HealthStatus& status) {
    json mounts = json::object();
    json pools = json::object();
    uint32_t totalListeners = 0;
    for (const MountHealth& mount : status.mounts) {
        mounts[mount.mount] = buildMountHealthJSON(mount);
        // The first mount of a pool creates its counter at zero, and each mount then adds to it:
        // mounts of 3 and 2 listeners in pool p give p a listener_count of 5.
        if (!pools.contains(mount.pool)) {
            pools[mount.pool] = {{"listener_count", uint32_t{0}}};
        }
        json& count = pools[mount.pool]["listener_count"];
        count = count.get<uint32_t>() + mount.listeners;
        totalListeners += mount.listeners;
    }
    json document = json::object();
    document["mounts"] = std::move(mounts);
    document["mount_pools"] = std::move(pools);
    document["total_listener_count"] = totalListeners;
    // The number of entries in status.mounts.
    document["total_source_count"] = status.mounts.size();
    if (status.bandwidthMbps) {
        document["bandwidth_mbps"] = *status.bandwidthMbps;
    }
    // This tests whether the optional is present, not its value, so rr_status_ok appears as false
    // when the probe failed.
    if (status.relayHealthy) {
        document["rr_status_ok"] = *status.relayHealthy;
    }
    if (!status.configVersion.empty()) {
        document["config_version"] = status.configVersion;
    }
    // Integer division by ten million turns the 100-ns ticks into whole seconds, truncating:
    // 15,000,000 ticks give 1.
    document["last_config_reload"] = status.configLoadTime / 10000000;
    return serialize(document);
}

std::string buildMountHealthDocument(const MountHealth& mount) {
    return serialize(buildMountHealthJSON(mount));
}

std::string buildMetadataHistoryJSON(const std::vector<TitleHistoryEntry>& history) {
    // The first push_back turns the null value into an array.
    json document;  // null when the history is empty
    for (const TitleHistoryEntry& entry : history) {
        // Each entry becomes {"metadata":{"song":title},"timestamp":time/10000}, in the order the
        // history vector holds; the division truncates, so 19,999 gives 1.
        document.push_back(
            {{"metadata", {{"song", entry.title}}}, {"timestamp", entry.time / 10000}});
    }
    return serialize(document);
}
