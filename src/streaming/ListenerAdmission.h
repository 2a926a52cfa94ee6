#pragma once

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
