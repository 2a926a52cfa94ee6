#include "streaming/StreamingServices.h"

#include <vector>

#include "foundation/MountConfig.h"
#include "foundation/ServerConfig.h"
#include "logger/Logger.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPRelaySession.h"
#include "streaming/HTTPSourceSession.h"

StreamingServices::StreamingServices(std::shared_ptr<const ServerConfig> config)
    : config_(std::move(config)), listeners_(config_) {}

void StreamingServices::addSource(const std::string& mount,
                                  const std::shared_ptr<HTTPSourceSession>& session) {
    sources_.set(mount, session);
    auto config = config_->getMountConfig(mount);
    if (!config || config->fallbackMount.empty() || !config->fallbackOverride) {
        return;
    }
    // The fallback gives back the listeners it took while this mount had no source.
    if (sources_.find(config->fallbackMount)) {
        listeners_.moveListeners(config->fallbackMount, session);
    }
}

StreamingServices::MountClaim StreamingServices::claimMount(
    const std::string& mount, const std::function<std::shared_ptr<HTTPSourceSession>()>& make) {
    auto admission = lockAdmissions();
    if (auto current = sources_.find(mount)) {
        return {std::move(current), false};
    }
    auto made = make();
    addSource(mount, made);
    return {std::move(made), true};
}

void StreamingServices::removeSource(const std::shared_ptr<HTTPSourceSession>& session,
                                     bool noFallback) {
    const std::string& mount = session->mount();
    // A source that was replaced leaves its successor's entry alone.
    sources_.eraseIfCurrent(mount, session.get());
    if (noFallback) {
        return;
    }
    listeners_.closeRelayClients(mount);
    auto config = config_->getMountConfig(mount);
    if (!config || config->fallbackMount.empty()) {
        // The listeners stay attached to the departed source, ready for a successor with
        // the same format.
        return;
    }
    if (auto fallback = sources_.find(config->fallbackMount)) {
        listeners_.moveListeners(mount, fallback);
    } else {
        LOG(LogLevel::Info, "No source connected to fallback mount {}. Dropping listeners instead.",
            config->fallbackMount);
    }
}

std::shared_ptr<StrandPacingWheel> StreamingServices::pacingWheel(const strand_t& strand) {
    // Wake-ups of the listeners' pacing are gathered on this grid: each listener keeps its own
    // interval, but a worker wakes once per step for all whose time has come.
    constexpr std::chrono::milliseconds kGrid{10};
    std::lock_guard lock(pacingMutex_);
    for (const auto& [owner, wheel] : pacingWheels_) {
        if (owner == strand) {
            return wheel;
        }
    }
    auto wheel = std::make_shared<StrandPacingWheel>(strand, kGrid);
    pacingWheels_.emplace_back(strand, wheel);
    return wheel;
}

void StreamingServices::startPersistentRelays(ServerContext& server) {
    // The configuration is read once: this runs once, at start-up.
    for (const auto& [mount, config] : config_->mounts) {
        if (config->relayUrl.empty() || !config->relayEnabled || config->onDemand) {
            continue;
        }
        if (sources_.find(mount)) {
            continue;
        }
        RelaySetup setup;
        setup.source = {&server, this, mount, "INTERNAL/1.0 RELAY", {}};
        setup.url = config->relayUrl;
        auto relay = std::make_shared<HTTPRelaySession>(std::move(setup));
        LOG(LogLevel::Info, "Starting persistent relay {}", mount);
        relay->start();
        sources_.set(mount, relay);
    }
}

void StreamingServices::shutDown() {
    for (const auto& listener : listeners_.allListeners()) {
        listener->close();
    }
    std::vector<std::shared_ptr<HTTPSourceSession>> sources;
    sources_.forEach(
        [&sources](const std::string&, const std::shared_ptr<HTTPSourceSession>& source) {
            sources.push_back(source);
        });
    for (const auto& source : sources) {
        // Without fallback: nothing moves any more. Its event subscribers let go of it.
        source->disconnect(true);
    }
    listeners_.clear();
    sources_.clear();
    // A wheel still ticking goes with its timer's handler when its io_context shuts down.
    std::lock_guard lock(pacingMutex_);
    pacingWheels_.clear();
}
