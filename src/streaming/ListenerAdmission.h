#pragma once

#include <functional>
#include <memory>
#include <string>

class HTTPSourceSession;
class RequestContext;
class StreamingServices;
struct MountConfig;

// Admission steps shared by stream listeners (here) and HLS players (the hls folder). Runs on
// the request's strand; the listener_add webhook is RequestContext::authenticateListener.

// Whether a new listener of the mount is refused: the mount's max-listeners, or the server's
// client limit counted against the mount's own listeners, is reached.
bool listenerLimitReached(StreamingServices& streaming, const std::string& mount);
// The same check on a request's arrival: true when refused, the 403 sent. A listener is
// checked again when it is registered (StreamingServices::lockListenerEntry), after any wait.
bool checkListenerLimit(const std::shared_ptr<RequestContext>& request,
                        StreamingServices& streaming, const std::string& mount);

// `action`, made to run on the request's strand: for callbacks of a source that may live on
// another server's (a file source or a relay that other requests wait for).
std::function<void()> onRequestStrand(const std::shared_ptr<RequestContext>& request,
                                      std::function<void()> action);

// A request of a mount that has no source and an enabled relay.
struct OnDemandRelayStart {
    std::shared_ptr<RequestContext> request{};
    StreamingServices* streaming = nullptr;  // outlives every source it holds
    std::string mount{};
    // The mount's configuration, which names the relay's URL.
    std::shared_ptr<const MountConfig> config{};
};

// The mount's source: its on-demand relay, started on the request's own server when the mount
// is still free, or whatever source another request started or admitted first (one decision
// for the whole process, so a crowd arriving on several workers at once starts one relay). A
// relay still connecting is waited for with HTTPSourceSession::waitUntilStarted.
std::shared_ptr<HTTPSourceSession> sourceOrOnDemandRelay(const OnDemandRelayStart& start);
