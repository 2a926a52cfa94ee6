#pragma once

#include <cstdint>
#include <string>

#include "admin/StatusSnapshot.h"

class ListenerRegistry;
class StreamingServices;

// Snapshots of the live server for the status documents. Each value is copied while the lock
// that guards it is held, and nothing else is done under a lock: no text is built, no I/O is
// started and no session reference outlives the walk, so a session never ends on the thread
// that asked for a document.

// Every connected source (hidden ones too) in mount order, with the server totals.
// `serverStart`: creation time of the listening server that took the request; `linkHost`: the
// host the links name (linkHost of the request).
ServerStatus collectServerStatus(StreamingServices& streaming, int64_t serverStart,
                                 std::string linkHost);

// The listeners registered under the mount, in the registry's order for it.
MountListenersStatus collectMountListeners(const ListenerRegistry& registry,
                                           const std::string& mount);
