#pragma once

#include <functional>
#include <memory>
#include <string>

class RequestContext;
class StreamingServices;
struct MountConfig;

// Admission steps shared by stream listeners (here) and HLS players (the hls folder). Runs on
// the request's strand; the listener_add webhook is RequestContext::authenticateListener.

// True when the listener is refused: the mount's max-listeners, or the server's client limit
// counted against the mount's own listeners, is reached. The 403 has then been sent.
bool checkListenerLimit(const std::shared_ptr<RequestContext>& request,
                        StreamingServices& streaming, const std::string& mount,
                        const std::shared_ptr<const MountConfig>& config);

// `action`, made to run on the request's strand: for callbacks of a source that may live on
// another server's (a file source or a relay that other requests wait for).
std::function<void()> onRequestStrand(const std::shared_ptr<RequestContext>& request,
                                      std::function<void()> action);

// A relay started for a request that found no source. The relay runs on the request's own
// server, so both callbacks arrive on the request's strand.
struct OnDemandRelayStart {
    std::shared_ptr<RequestContext> request{};
    StreamingServices* streaming = nullptr;  // outlives every source it holds
    std::string mount{};
    // The mount's configuration, which names the relay's URL.
    std::shared_ptr<const MountConfig> config{};
    // When the stream is usable.
    std::function<void()> onReady{};
    // When it does not come.
    std::function<void()> onFailure{};
};

// Starts the mount's relay and registers it as the mount's source.
void startOnDemandRelay(OnDemandRelayStart start);
