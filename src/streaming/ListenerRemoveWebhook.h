#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "foundation/AsioTypes.h"
#include "foundation/ConfigRecords.h"

class ServerContext;

// What the listener_remove webhook tells the mount's authentication service about a listener
// that has left.
struct ListenerRemoveInfo {
    uint64_t listenerId = 0;
    int64_t durationSeconds = 0;  // whole seconds since the session started
    std::string peerAddress;      // the TCP peer, never a forwarded address
    uint32_t listenerCount = 0;   // the mount's listeners, this one still counted
    std::string mount;            // the mount of the listener's current source
    std::string queryString;      // the listener's request query, may be empty
    uint16_t localPort = 0;
    std::string localAddress;
    std::string title;  // the title the listener was hearing
};

// The form fields of the webhook (the request client sends them in name order).
std::map<std::string, std::string> listenerRemoveForm(const ListenerRemoveInfo& info);

// Sends the webhook as a form POST and forgets it: the reply and any failure are ignored, and
// nothing here holds the listener session, so it may be called while the session is being
// destroyed. The form's values are never logged; the request client logs the URL without its
// user info and query.
// It runs on the server's worker context and strand with the server's client TLS context.
void sendListenerRemoveWebhook(ServerContext& server, const std::string& url,
                               const ProxyConfig& proxy, const ListenerRemoveInfo& info);
