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

// Starts the mount's relay for a request that found no source: `onReady` runs when the stream
// is usable, `onFailure` when it does not come. The relay runs on the request's own server, so
// both arrive on the request's strand.
void startOnDemandRelay(const std::shared_ptr<RequestContext>& request,
                        StreamingServices& streaming, const std::string& mount,
                        const std::shared_ptr<const MountConfig>& config,
                        std::function<void()> onReady, std::function<void()> onFailure);
