/*
 * Turns a ServerStatus or MountListenersStatus snapshot into the status documents. Three XML
 * documents are written element by element with XmlDocumentWriter, and two JSON forms are built on
 * sourceStatusJson. The XML writers take every source, while statusJson and statusPageData keep
 * only the visible ones. Each function reads only its argument and touches no lock or live
 * session, so any thread may call them once the snapshot is collected. Times become text through
 * formatStatusTime with one of three strftime patterns, and several server totals are written as
 * fixed zeros.
 */
#include "admin/StatusDocuments.h"

#include <time.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "admin/XmlDocumentWriter.h"
#include "foundation/HeaderFields.h"
#include "foundation/MarkupText.h"
#include "frontend/Playlists.h"

using json = nlohmann::json;

namespace {

constexpr const char* kDatePattern = "%a, %d %b %Y %H:%M:%S %z";
constexpr const char* kIsoPattern = "%Y-%m-%dT%H:%M:%S%z";
// The access-log style of timestamp, used only for metadata_updated.
constexpr const char* kLogDatePattern = "%d/%b/%Y:%H:%M:%S %z";

// a * b, held at the int64 limits instead of overflowing (only absurd rates and uptimes
// come near them).
int64_t saturatingProduct(int64_t a, int64_t b) {
    int64_t product = 0;
    // __builtin_mul_overflow stores the wrapped product and reports the overflow; the signs of the
    // factors then pick the limit, so a negative times a positive gives the minimum and any other
    // pair gives the maximum.
    if (__builtin_mul_overflow(a, b, &product)) {
        return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                                  : std::numeric_limits<int64_t>::max();
    }
    return product;
}

// The configured host name (else the request's) with the port of the listen socket that
// serves plain HTTP (unless 80): built as the playlists build theirs when a request names no
// host.
std::string listenUrl(const ServerStatus& server, const std::string& mount) {
    // buildBaseURL is shared with the playlists, so listenurl and the m3u, pls and xspf links of
    // the JSON all start from this same base.
    return buildBaseURL(server.listenTLS, server.listenPort, server.linkHost, mount);
}

void writeSourceStats(XmlDocumentWriter& xml, const SourceStatus& source,
                      const ServerStatus& server) {
    const SourceRequestFields& request = source.request;
    // An absent content type becomes empty text, so server_type and content-type are then written
    // in the self-closing form.
    const std::string contentType = request.contentType.value_or("");
    // The mount goes into an attribute, which open() escapes just like element text.
    xml.open("source", "mount", source.mount);
    xml.leaf("audio_codecid", 10);
    xml.leaf("audio_info", request.audioInfo);
    xml.leaf("bitrate", source.bitrate);
    xml.leaf("connected", source.connectedSeconds);
    xml.leaf("genre", request.genre);
    xml.leaf("ice-bitrate", source.bitrate);
    xml.leaf("ice-channels", source.channels);
    xml.leaf("ice-samplerate", source.samplerate);
    // In 64 bits: a source may claim any bitrate, and a negative rate helps nobody.
    xml.leaf("incoming_bitrate", int64_t{source.bitrate} * 1024);
    xml.leaf("listener_connections", source.listeners);
    xml.leaf("listener_peak", source.listeners);
    xml.leaf("listeners", source.listeners);
    xml.leaf("listenurl", listenUrl(server, source.mount));
    // Without mount settings, every element from metadata_updated to user_agent is skipped;
    // content-type is still written as the last child.
    if (source.settings) {
        xml.leaf(
            "metadata_updated",
            formatStatusTime(source.lastTitleTime.value_or(source.streamStart), kLogDatePattern));
        xml.leaf("max_listeners", source.settings->maxListeners);
        xml.leaf("mpeg_channels", source.channels);
        xml.leaf("mpeg_samplerate", source.samplerate);
        xml.leaf("outgoing_kbitrate", source.bitrate);
        // A missing ice-public header is shown as "1", while a present but empty one stays empty
        // and gives <public/>.
        xml.leaf("public", request.publicFlag.value_or("1"));
        xml.leaf("queue_size", source.queueSize);
        xml.leaf("server_name", request.name);
        xml.leaf("server_type", contentType);
        xml.leaf("slow_listeners", 0);
        xml.leaf("source_ip", source.clientAddress);
        xml.leaf("stream_start", formatStatusTime(source.streamStart, kDatePattern));
        xml.leaf("stream_start_iso8601", formatStatusTime(source.streamStart, kIsoPattern));
        xml.leaf("title", source.title);
        xml.leaf("yp_currently_playing", source.title);
        // This is an estimate from the rate, not a count: kbit/s times seconds times 1024, e.g.
        // 128 × 3600 × 1024 = 471859200. Saturating at each step keeps a huge claimed rate from
        // wrapping around.
        xml.leaf(
            "total_bytes_read",
            saturatingProduct(saturatingProduct(source.bitrate, source.connectedSeconds), 1024));
        xml.leaf("total_bytes_sent", 0);
        xml.leaf("total_mbytes_sent", 0);
        xml.leaf("user_agent", request.userAgent);
    }
    xml.leaf("content-type", contentType);
    xml.close();
}

// Every string of a flat object made fit for an XML document.
void keepXmlCharacters(json& object) {
    // Only top-level string members change; numbers, nulls and nested values pass through
    // untouched, which covers the flat objects of sourceStatusJson.
    for (auto& [key, value] : object.items()) {
        if (value.is_string()) {
            value = xmlCharacters(value.get_ref<const std::string&>());
        }
    }
}

}  // namespace

SourceRequestFields SourceRequestFields::fromHeaders(const HeaderMap& headers) {
    // Absent and empty differ only for content-type and ice-public. The documents omit
    // content-type, or default ice-public to "1", when the header is absent, while an empty value
    // is kept as given.
    const auto optionalField = [&](const char* name) -> std::optional<std::string> {
        auto it = headers.find(name);
        return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const auto field = [&](const char* name) { return headerOrEmpty(headers, name); };
    SourceRequestFields fields;
    fields.audioInfo = field("ice-audio-info");
    fields.genre = field("ice-genre");
    fields.name = field("ice-name");
    fields.description = field("ice-description");
    fields.url = field("ice-url");
    fields.userAgent = field("user-agent");
    fields.contentType = optionalField("content-type");
    fields.publicFlag = optionalField("ice-public");
    return fields;
}

std::string formatStatusTime(int64_t ticks, const char* pattern) {
    // Ticks are 100-nanosecond units, so 10000000 of them make a second; the integer division
    // drops the fraction, e.g. 15000000 ticks give second 1.
    const time_t seconds = static_cast<time_t>(ticks / 10000000);
    struct tm local {};
    localtime_r(&seconds, &local);
    char buffer[128];
    // strftime returns 0 when the text does not fit in 128 bytes, so the result is then empty text
    // rather than a partial date.
    const std::size_t n = strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, n);
}

// The source elements come first, in snapshot order, followed by the server-wide leaves in a fixed
// order. Of those leaves, only the listener totals, host, start time and source counts vary.
std::string adminStatsXml(const ServerStatus& status) {
    XmlDocumentWriter xml;
    xml.open("icestats");
    for (const SourceStatus& source : status.sources) {
        writeSourceStats(xml, source, status);
    }
    // Empty text gives the self-closing <admin/>.
    xml.leaf("admin", "");
    xml.leaf("banned_IPs", 0);
    xml.leaf("client_connections", status.totalListeners);
    xml.leaf("clients", status.totalListeners);
    xml.leaf("connections", 0);
    xml.leaf("file_connections", 0);
    xml.leaf("host", status.hostname);
    xml.leaf("listener_connections", 0);
    xml.leaf("listeners", status.totalListeners);
    xml.leaf("location", "Earth");
    xml.leaf("outgoing_kbitrate", 0);
    xml.leaf("server_id", "VEMO");
    xml.leaf("server_start", formatStatusTime(status.serverStart, kDatePattern));
    xml.leaf("server_start_iso8601", formatStatusTime(status.serverStart, kIsoPattern));
    xml.leaf("source_client_connections", 0);
    xml.leaf("source_relay_connections", 0);
    // These counts include hidden sources and sources without settings, because status.sources is
    // not filtered here.
    xml.leaf("source_total_connections", status.sources.size());
    xml.leaf("sources", status.sources.size());
    xml.leaf("stats", 0);
    xml.leaf("stats_connections", 0);
    xml.leaf("stream_kbytes_read", 0);
    xml.leaf("stream_kbytes_sent", 0);
    xml.close();
    return std::move(xml).finish();
}

std::string listMountsXml(const ServerStatus& status) {
    XmlDocumentWriter xml;
    // With no source the root is not opened at all, which keeps the writer's rule that every
    // opened element gets a child.
    if (!status.sources.empty()) {
        xml.open("icestats");
        for (const SourceStatus& source : status.sources) {
            xml.open("source", "mount", source.mount);
            xml.leaf("listeners", source.listeners);
            xml.leaf("connected", source.connectedSeconds);
            // content-type is left out only when the header was absent; an empty one gives
            // <content-type/>.
            if (source.request.contentType) {
                xml.leaf("content-type", *source.request.contentType);
            }
            xml.close();
        }
        xml.close();
    }
    return std::move(xml).finish();
}

std::string listClientsXml(const MountListenersStatus& mount) {
    XmlDocumentWriter xml;
    xml.open("icestats");
    xml.open("source", "mount", mount.mount);
    // The count leaf is written even when there are no listeners, so the source element always has
    // a child.
    xml.leaf("listeners", mount.listeners.size());
    for (const ListenerStatus& listener : mount.listeners) {
        xml.open("listener");
        xml.leaf("IP", listener.clientAddress);
        xml.leaf("UserAgent", listener.userAgent);
        xml.leaf("Connected", listener.connectedSeconds);
        xml.leaf("ID", listener.id);
        xml.close();
    }
    // Closes source and then icestats; finish() asserts that nothing is left open.
    xml.close();
    xml.close();
    return std::move(xml).finish();
}

json sourceStatusJson(const SourceStatus& source, const ServerStatus& server) {
    const SourceRequestFields& request = source.request;
    // The URL is computed once, and the three playlist links append their file names to it: a
    // listenurl ending in /live gives a link ending in /live/listen.m3u.
    const std::string url = listenUrl(server, source.mount);
    // Objects keep their members in key order, whatever the order they are set in.
    json object = json::object();
    object["audio_info"] = "";
    object["genre"] = request.genre;
    object["ice-bitrate"] = source.bitrate;
    object["ice-channels"] = source.channels;
    object["ice-samplerate"] = source.samplerate;
    object["listeners"] = source.listeners;
    object["listenurl"] = url;
    object["m3u_url"] = url + "/listen.m3u";
    object["mount"] = source.mount;
    object["pls_url"] = url + "/listen.pls";
    object["server_description"] = request.description;
    object["server_name"] = request.name;
    object["server_type"] = request.contentType.value_or("");
    object["server_url"] = request.url;
    object["stream_start"] = formatStatusTime(source.streamStart, kDatePattern);
    object["stream_start_iso8601"] = formatStatusTime(source.streamStart, kIsoPattern);
    object["title"] = source.title;
    object["xspf_url"] = url + "/listen.xspf";
    return object;
}

std::string statusJson(const ServerStatus& status) {
    json sources = json::array();
    for (const SourceStatus& source : status.sources) {
        // visible() needs settings to be present and hidden to be false, so hidden mounts and
        // mounts without settings are both left out.
        if (source.visible()) {
            json entry = sourceStatusJson(source, status);
            // The member is added here rather than in sourceStatusJson, so the status page data
            // does not carry it; it is written as null.
            entry["dummy"] = nullptr;
            sources.push_back(std::move(entry));
        }
    }
    json icestats = json::object();
    icestats["admin"] = "";
    icestats["host"] = status.hostname;
    icestats["location"] = "Earth";
    icestats["server_id"] = "VEMO";
    icestats["server_start"] = formatStatusTime(status.serverStart, kDatePattern);
    icestats["server_start_iso8601"] = formatStatusTime(status.serverStart, kIsoPattern);
    icestats["source"] = std::move(sources);
    json document = json::object();
    document["icestats"] = std::move(icestats);
    // The replace handler keeps dump from throwing on invalid UTF-8 in a source's strings; without
    // it, a single bad title would make the whole document fail.
    return document.dump(4, ' ', false, json::error_handler_t::replace);
}

json statusPageData(const ServerStatus& status) {
    json streams = json::array();
    for (const SourceStatus& source : status.sources) {
        if (source.visible()) {
            json entry = sourceStatusJson(source, status);
            // Applied to every string member, links included, before the template sees the data;
            // the template's own escaping then handles markup.
            keepXmlCharacters(entry);
            streams.push_back(std::move(entry));
        }
    }
    json data = json::object();
    data["streams"] = std::move(streams);
    return data;
}
