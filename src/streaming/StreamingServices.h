#pragma once

#include <memory>
#include <string>

#include "streaming/ListenerRegistry.h"
#include "streaming/SourceSessionMap.h"

class HTTPSourceSession;

// The streaming core's shared state: which source feeds each mount and every connected
// listener. One per process, owned by the program and reached by the streaming handlers and
// sessions (which keep a reference: it outlives them all).
class StreamingServices {
  public:
    StreamingServices() = default;
    StreamingServices(const StreamingServices&) = delete;
    StreamingServices& operator=(const StreamingServices&) = delete;

    SourceSessionMap& sources() { return sources_; }
    ListenerRegistry& listeners() { return listeners_; }

    // Maps the mount to the session; a mount with fallback override takes back the listeners
    // its fallback mount holds.
    void addSource(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& session);
    // Unmaps a departing source (only while the entry is its own) and, unless noFallback,
    // moves its listeners to the fallback mount's source.
    void removeSource(const std::shared_ptr<HTTPSourceSession>& session, bool noFallback);

    // Lets go of every source and listener (the process is ending).
    void clear();

  private:
    SourceSessionMap sources_;
    ListenerRegistry listeners_;
};
