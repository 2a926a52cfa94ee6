#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/AsioTypes.h"
#include "foundation/ServerConfig.h"
#include "streaming/ListenerRegistry.h"
#include "streaming/PacingWheel.h"
#include "streaming/SourceHLSOutput.h"
#include "streaming/SourceSessionMap.h"

class HTTPSourceSession;
class ServerContext;

// The streaming core's shared state: the configuration, which source feeds each mount and
// every connected listener. One per process, owned by the program and reached by the streaming
// handlers and sessions (which keep a reference: it outlives them all).
//
// Threads: used from every worker. The configuration is constant, the source map and the
// listener registry have their own locks, admissionMutex_ makes each source admission one
// decision (lockAdmissions), listenerEntryMutex_ each listener's registration against the
// limits (lockListenerEntry), and pacingMutex_ guards the list of pacing wheels.
class StreamingServices {
  public:
    explicit StreamingServices(std::shared_ptr<const ServerConfig> config);
    StreamingServices(const StreamingServices&) = delete;
    StreamingServices& operator=(const StreamingServices&) = delete;

    const ServerConfig& config() const { return *config_; }

    SourceSessionMap& sources() { return sources_; }
    ListenerRegistry& listeners() { return listeners_; }

    // Maps the mount to the session; a mount with fallback override takes back the listeners
    // its fallback mount holds.
    void addSource(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& session);

    // Source admissions are decided one at a time for the whole process: an encoder's (with
    // its take-over of a busy mount) and a start on demand (a looping file, an on-demand
    // relay) each find out under this lock whether the mount is free and take it, so that two
    // requests on different workers never both find it free (the later would replace the
    // earlier, whose listeners and waiters would hear nothing). Taken outermost: the source
    // map's and the registry's locks are taken under it, never the other way round.
    std::unique_lock<std::mutex> lockAdmissions() {
        return std::unique_lock<std::mutex>(admissionMutex_);
    }

    // Held from a listener's last limit check to its registration, for the whole process:
    // listeners admitted at once on several workers never go past a mount's limits together.
    // Taken outermost, like lockAdmissions (never together with it).
    std::unique_lock<std::mutex> lockListenerEntry() {
        return std::unique_lock<std::mutex>(listenerEntryMutex_);
    }

    // The mount's source, or, when it has none, the one `make` builds, mapped (addSource) in
    // the same decision; `made` says which. make only constructs (it runs under the lock); the
    // caller starts what it made.
    struct MountClaim {
        std::shared_ptr<HTTPSourceSession> source;
        bool made = false;
    };
    MountClaim claimMount(const std::string& mount,
                          const std::function<std::shared_ptr<HTTPSourceSession>()>& make);
    // Unmaps a departing source (only while the entry is its own) and, unless noFallback,
    // moves its listeners to the fallback mount's source.
    void removeSource(const std::shared_ptr<HTTPSourceSession>& session, bool noFallback);

    // The pacing wheel of the listeners on that strand, made at its first use (any thread).
    std::shared_ptr<StrandPacingWheel> pacingWheel(const strand_t& strand);
    // The maker of HLS outputs; set once at start-up, before any source connects. Without one,
    // no mount has HLS.
    void setHLSStarter(SourceHLSStarter starter) { hlsStarter_ = std::move(starter); }
    std::shared_ptr<SourceHLSOutput> startHLS(
        const std::shared_ptr<HTTPSourceSession>& source) const {
        return hlsStarter_ ? hlsStarter_(source) : nullptr;
    }

    // Starts the persistent relays of the configuration on the server (the first one).
    void startPersistentRelays(ServerContext& server);

    // The end of the process, once the io_contexts have stopped: closes every listener and
    // source and lets go of them. Their closes cannot finish any more, but each session is
    // marked closed, so its destructor (which may run while an io_context shuts down, when
    // nothing new may start) has nothing left to do.
    void shutDown();

  private:
    const std::shared_ptr<const ServerConfig> config_;
    std::mutex admissionMutex_;
    std::mutex listenerEntryMutex_;
    SourceSessionMap sources_;
    ListenerRegistry listeners_;
    // Guards pacingWheels_, which workers reach from their own threads.
    std::mutex pacingMutex_;
    // One per strand; a few servers at most, so a list.
    std::vector<std::pair<strand_t, std::shared_ptr<StrandPacingWheel>>> pacingWheels_;
    SourceHLSStarter hlsStarter_;
};
