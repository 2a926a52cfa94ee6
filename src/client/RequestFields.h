#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// A host as written in an authority or a Host field: IPv6 literals in brackets.
std::string authorityHost(const std::string& host);

// The caller's extra fields that may go onto an outgoing request, in the map's order. Fields
// about the connection or the message framing (Host, Connection, Content-Length, the
// hop-by-hop fields and those the caller's own Connection field lists) belong to the client:
// a copy of an incoming request's fields would otherwise name the wrong host, misframe the
// message or hand credentials meant for one hop to the next. Empty names and names or values
// with a line break or NUL are dropped so that no field can be injected.
std::vector<std::pair<std::string, std::string>> forwardableFields(
    const std::map<std::string, std::string>& headers);
