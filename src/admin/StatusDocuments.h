#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "admin/StatusSnapshot.h"

// The status documents, each built from a snapshot alone (no lock, no live object).

// A wall-clock time (100-nanosecond ticks since 1970) in local time with a strftime pattern,
// in the C locale.
std::string formatStatusTime(int64_t ticks, const char* pattern);

// /admin/stats: one "source" element per source (all of them, hidden ones too), then the
// server totals.
std::string adminStatsXml(const ServerStatus& status);

// /admin/listmounts: mount, listener count, connected seconds and content type per source;
// the declaration line alone when no source is connected.
std::string listMountsXml(const ServerStatus& status);

// /admin/listclients: the listeners of one mount.
std::string listClientsXml(const MountListenersStatus& mount);

// The per-source object of the JSON document and of the status page; its links name the
// server's host name and public listen socket.
nlohmann::json sourceStatusJson(const SourceStatus& source, const ServerStatus& server);

// /status-json.xsl: {"icestats": {...}} with the visible mounts, each with "dummy": null,
// written with indentation 4, UTF-8 as it is and invalid UTF-8 replaced by U+FFFD.
std::string statusJson(const ServerStatus& status);

// The data of the status page template: {"streams": [per-source objects of the visible
// mounts]}. The page is served as XML, so each text is given with its invalid UTF-8 replaced
// and without the characters XML does not allow; the template escapes markup.
nlohmann::json statusPageData(const ServerStatus& status);
