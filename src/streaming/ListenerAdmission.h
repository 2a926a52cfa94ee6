#pragma once

#include <functional>
#include <memory>
#include <string>

class RequestContext;
class StreamingServices;
struct MountConfig;

// The admission steps that every kind of listener goes through (stream listeners here, HLS
// players in the hls folder). All run on the request's strand.

// True when the listener is refused: the mount's max-listeners, or the server's client limit
// counted against the mount's own listeners, is reached. The 403 has then been sent.
bool checkListenerLimit(const std::shared_ptr<RequestContext>& request,
                        StreamingServices& streaming, const std::string& mount,
                        const std::shared_ptr<const MountConfig>& config);

// The mount's listener_add webhook decides about the listener; `protocol` is "http" for a
// stream listener and "hls" for an HLS player. Exactly one of the callbacks runs.
void authenticateListener(const std::shared_ptr<RequestContext>& request, const std::string& mount,
                          const std::string& protocol, std::function<void()> onSuccess,
                          std::function<void()> onFailure);

// The refusal of the webhook: 302 to its "icecast-auth-redirect" when it gave one, else 401.
void onListenerAuthFailed(const std::shared_ptr<RequestContext>& request);
