/*
 * Turns a ListenerRemoveInfo into the fields of the listener_remove form and sends them as a
 * fire-and-forget POST. The request goes through a BeastHTTPFactory bound to the server's worker
 * context, strand and client TLS context, and it ignores the reply.
 */
#include "streaming/ListenerRemoveWebhook.h"

#include "client/BeastHTTPFactory.h"
#include "frontend/ServerContext.h"

std::map<std::string, std::string> listenerRemoveForm(const ListenerRemoveInfo& info) {
    std::map<std::string, std::string> form;
    form["action"] = "listener_remove";
    form["client"] = std::to_string(info.listenerId);
    form["duration"] = std::to_string(info.durationSeconds);
    form["ip"] = info.peerAddress;
    form["listener-count"] = std::to_string(info.listenerCount);
    // The query is appended to the mount, so the service sees the listener's full target: "/live"
    // with "a=1" gives "/live?a=1". An empty query leaves the bare mount.
    form["mount"] = info.queryString.empty() ? info.mount : info.mount + "?" + info.queryString;
    form["port"] = std::to_string(info.localPort);
    form["server"] = info.localAddress;
    form["song"] = info.title;
    return form;
}

void sendListenerRemoveWebhook(ServerContext& server, const std::string& url,
                               const ProxyConfig& proxy, const ListenerRemoveInfo& info) {
    // The form goes to the request behind a shared pointer rather than as a local.
    auto params = std::make_shared<const HeaderMap>(listenerRemoveForm(info));
    auto factory = std::make_shared<BeastHTTPFactory>(&server.getIoContext(), &server.getStrand(),
                                                      server.getClientContext());
    // The factory lives as long as its request holds the keep-alive callback.
    factory->request({.url = url,
                      .method = BeastHTTPFactory::POST,
                      .params = std::move(params),
                      .proxy = &proxy,
                      .keepAlive = [factory]() {},
                      .onError = []() {},
                      .onResponse = [](const std::string&, const std::string&) {}});
}
