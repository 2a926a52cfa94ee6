#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class RequestContext;
class RequestHandlerTable;
class StreamingServices;

// Registers the HLS playlist route and hands the streaming core the maker of its mounts'
// segmenters. Called once at start-up, before any source connects.
void registerHLSHandlers(RequestHandlerTable& table, StreamingServices& streaming);

// GET/HEAD of ".../<mount>/hls.m3u8" that no listener took. Without "lsid": the master
// playlist with a fresh lsid. With one: the player is authorised once (listener limit,
// listener_add webhook) and counted as an HLS listener, and each request keeps it alive and
// gets the media playlist.
bool handleHLSPlaylistRequest(const std::shared_ptr<RequestContext>& request,
                              StreamingServices& streaming);

// The mount a playlist path names: "/" and what lies between the first "/" and the first
// "/hls.m3u8" after it ("/a/b/hls.m3u8" gives "/a/b"); nullopt when the path names no valid
// mount.
std::optional<std::string> hlsMountFromPath(std::string_view path);

// An lsid as the query carries it: an unsigned 64-bit decimal with an optional sign (a minus
// wraps modulo 2^64); nullopt for anything else.
std::optional<uint64_t> parseLsid(std::string_view text);
