#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class HLSPlayerAdmissions;
class HLSRelay;
class RequestContext;
class RequestHandlerTable;
class StreamingServices;

// Registers the HLS playlist and relayed-segment routes and hands the streaming core the maker of
// its mounts' segmenters. Called once at start-up, before any source connects.
void registerHLSHandlers(RequestHandlerTable& table, StreamingServices& streaming);

// GET/HEAD of ".../<mount>/hls.m3u8" that no listener took. Without "lsid": the master
// playlist with a fresh lsid. With one: the player is authorised once (listener limit,
// listener_add webhook) and counted as an HLS listener, and each request keeps it alive and
// gets the media playlist. Requests of an lsid that come while another one admits that player
// wait for that admission and then count as requests of the admitted player.
// A mount without a source whose relay is enabled starts the relay first. A mount relayed as
// HLS gets its media playlist from its origin (HLSRelay).
bool handleHLSPlaylistRequest(const std::shared_ptr<RequestContext>& request,
                              StreamingServices& streaming, const HLSRelay& relay,
                              HLSPlayerAdmissions& admissions);

// The mount a playlist path names: "/" and what lies between the first "/" and the first
// "/hls.m3u8" after it ("/a/b/hls.m3u8" gives "/a/b"); nullopt when the path names no valid
// mount.
std::optional<std::string> hlsMountFromPath(std::string_view path);

// An lsid as the master playlist hands it out: the decimal digits of an unsigned 64-bit
// number, without sign or leading zeros; nullopt for anything else. Another spelling of a
// number ("-1", "0042") would name the session of the player that was given that number.
std::optional<uint64_t> parseLsid(std::string_view text);
