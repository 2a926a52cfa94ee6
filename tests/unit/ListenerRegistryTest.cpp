/*
 * Exercises BasicListenerRegistry with fake sessions and sources that only record the calls made
 * on them, so each test can check what the registry counted, looked up, stopped, moved or
 * disconnected. A listener is filed under its source's mount as it is when added, keyed by its id,
 * and removed by the session object itself. Bulk operations reach one mount's listeners through
 * the fake's stop, moveToSource and postInsertAd. The relay settings built by relayConfig decide
 * whether removing a mount's last listener disconnects its source.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/ServerConfig.h"
#include "streaming/ListenerRegistry.h"

namespace {

// Counts how often the registry asked it to disconnect and keeps the last fallback flag it was
// given; the mount it reports is fixed at creation.
struct FakeSource {
    std::string mountName;
    int disconnects = 0;
    bool noFallback = false;

    std::string mount() const { return mountName; }
    void disconnectAsync(bool withoutFallback) {
        ++disconnects;
        noFallback = withoutFallback;
    }
};

struct FakeAd {
    std::string title;
};

// A session whose id, closed and relay flags the test sets directly; stop, moveToSource and
// postInsertAd only count or keep their arguments and never touch the registry's maps.
struct FakeListener {
    uint64_t id = 0;
    std::shared_ptr<FakeSource> current;
    bool closed = false;
    bool relay = false;
    int stops = 0;
    std::vector<std::shared_ptr<FakeSource>> moves;
    std::vector<std::shared_ptr<FakeAd>> ads;

    uint64_t listenerId() const { return id; }
    bool isClosed() const { return closed; }
    bool isRelayClient() const { return relay; }
    std::shared_ptr<FakeSource> source() const { return current; }
    void stop() { ++stops; }
    void moveToSource(std::shared_ptr<FakeSource> target) { moves.push_back(std::move(target)); }
    void postInsertAd(std::shared_ptr<FakeAd> ad) { ads.push_back(std::move(ad)); }
};

using Registry = BasicListenerRegistry<FakeListener, FakeSource>;

std::shared_ptr<FakeSource> makeSource(const std::string& mount) {
    // Aggregate initialisation sets only the mount name, so the disconnect count starts at 0 and
    // the flag at false.
    return std::make_shared<FakeSource>(FakeSource{mount});
}

std::shared_ptr<FakeListener> makeListener(uint64_t id, std::shared_ptr<FakeSource> source,
                                           bool relay = false) {
    auto listener = std::make_shared<FakeListener>();
    listener->id = id;
    listener->current = std::move(source);
    listener->relay = relay;
    return listener;
}

// A configuration with the mount as a relay of the given kind.
std::shared_ptr<const ServerConfig> relayConfig(const std::string& mount, bool relayEnabled,
                                                bool onDemand, bool autoStop) {
    // The configuration holds this one mount, so these three flags are the only relay settings the
    // registry can find for it.
    auto relay = std::make_shared<MountConfig>();
    relay->name = mount;
    relay->relayUrl = "http://127.0.0.1:1/stream";
    relay->relayEnabled = relayEnabled;
    relay->onDemand = onDemand;
    relay->autoStop = autoStop;
    auto config = std::make_shared<ServerConfig>();
    config->mounts[mount] = relay;
    return config;
}

std::shared_ptr<const ServerConfig> emptyConfig() {
    return std::make_shared<ServerConfig>();
}

}  // namespace

TEST(ListenerRegistryTest, CountsAndLookupsByIdAndMount) {
    Registry registry(emptyConfig());
    auto a = makeSource("/reg-a");
    auto b = makeSource("/reg-b");
    auto l1 = makeListener(1, a);
    auto l2 = makeListener(2, a, true);
    auto l3 = makeListener(3, a);
    auto l4 = makeListener(4, b);
    for (const auto& l : {l1, l2, l3, l4}) {
        EXPECT_TRUE(registry.addListener(l));
    }
    // /reg-a holds listeners 1, 2 and 3, and the relay client 2 is among them.
    EXPECT_EQ(registry.listenerCount("/reg-a"), 3u);
    EXPECT_EQ(registry.listenerCount("/reg-b"), 1u);
    EXPECT_EQ(registry.listenerCount("/never"), 0u);
    // The relay client is counted once.
    EXPECT_EQ(registry.totalListenerCount(), 4u);
    EXPECT_EQ(registry.findListener(3), l3);
    EXPECT_EQ(registry.findListener(99), nullptr);
    EXPECT_EQ(registry.findListenerSource("/reg-a"), a);
    EXPECT_EQ(registry.findListenerSource("/never"), nullptr);
    // The visitor sees exactly the mount's listeners, the relay client among them.
    const auto visitedIds = [&registry](const std::string& mount) {
        std::set<uint64_t> ids;
        registry.forEachListener(mount, [&ids](const FakeListener& l) { ids.insert(l.id); });
        return ids;
    };
    EXPECT_EQ(visitedIds("/reg-a"), (std::set<uint64_t>{1, 2, 3}));
    EXPECT_EQ(visitedIds("/reg-b"), (std::set<uint64_t>{4}));
    EXPECT_TRUE(visitedIds("/never").empty());

    // A closed session is not registered; another session with a taken id is refused and
    // leaves the first one in place; the same session again changes nothing.
    auto closed = makeListener(5, a);
    closed->closed = true;
    EXPECT_FALSE(registry.addListener(closed));
    EXPECT_FALSE(registry.addListener(makeListener(1, b)));
    EXPECT_TRUE(registry.addListener(l1));
    EXPECT_EQ(registry.findListener(1), l1);
    EXPECT_EQ(registry.listenerCount("/reg-a"), 3u);
    EXPECT_EQ(registry.listenerCount("/reg-b"), 1u);
    EXPECT_EQ(registry.totalListenerCount(), 4u);

    // Removing the same session twice, or removing one that was never added, must leave the counts
    // alone: only l2's entry goes, taking /reg-a from 3 to 2.
    registry.removeListener(*l2);
    registry.removeListener(*l2);
    registry.removeListener(*makeListener(12345, a));
    EXPECT_EQ(registry.listenerCount("/reg-a"), 2u);
    EXPECT_EQ(registry.findListener(2), nullptr);
    // l2 is a relay client, but once removed the registry no longer reaches it, so its stop count
    // stays 0.
    registry.closeRelayClients("/reg-a");
    EXPECT_EQ(l2->stops, 0);

    registry.removeListener(*l4);
    EXPECT_EQ(registry.listenerCount("/reg-b"), 0u);
    // With its last listener gone, the mount has no source left to report.
    EXPECT_EQ(registry.findListenerSource("/reg-b"), nullptr);
    EXPECT_EQ(registry.totalListenerCount(), 2u);
    EXPECT_EQ(visitedIds("/reg-a"), (std::set<uint64_t>{1, 3}));
    EXPECT_TRUE(visitedIds("/reg-b").empty());

    // clear drops every entry, whichever mount it was under.
    registry.clear();
    EXPECT_EQ(registry.totalListenerCount(), 0u);
    EXPECT_EQ(registry.findListener(1), nullptr);
    EXPECT_EQ(registry.listenerCount("/reg-a"), 0u);
}

TEST(ListenerRegistryTest, ReregisteringAfterASourceSwitchMovesTheListener) {
    Registry registry(emptyConfig());
    auto a = makeSource("/sw-a");
    auto b = makeSource("/sw-b");
    auto listener = makeListener(7, a);
    registry.addListener(listener);
    // The listener's switch: remove under the old mount, change source, add again.
    registry.removeListener(*listener);
    listener->current = b;
    registry.addListener(listener);
    EXPECT_EQ(registry.listenerCount("/sw-a"), 0u);
    EXPECT_EQ(registry.listenerCount("/sw-b"), 1u);
    // Removal goes by the mount it was registered under, whatever the session says now.
    listener->current = a;
    // Removal uses /sw-b, the mount recorded when the listener was added; had it gone by source(),
    // /sw-b would still count 1.
    registry.removeListener(*listener);
    EXPECT_EQ(registry.listenerCount("/sw-b"), 0u);
    EXPECT_EQ(registry.totalListenerCount(), 0u);
}

// A session that was refused because its id is taken (two first requests of one HLS player,
// a duplicate id) takes nothing with it when it ends: removal goes by the session, not by the
// id alone.
TEST(ListenerRegistryTest, ASessionRemovesOnlyItself) {
    // The mount is an enabled, on-demand relay with autoStop, so removing its last registered
    // listener disconnects the source.
    Registry registry(relayConfig("/dup", true, true, true));
    auto source = makeSource("/dup");
    auto registered = makeListener(9, source);
    auto refused = makeListener(9, source);
    ASSERT_TRUE(registry.addListener(registered));
    ASSERT_FALSE(registry.addListener(refused));

    // The refused session shares id 9 but is a different object, so nothing is removed.
    registry.removeListener(*refused);
    EXPECT_EQ(registry.findListener(9), registered);
    EXPECT_EQ(registry.listenerCount("/dup"), 1u);
    // The relay keeps its listener.
    EXPECT_EQ(source->disconnects, 0);

    registry.removeListener(*registered);
    EXPECT_EQ(registry.findListener(9), nullptr);
    EXPECT_EQ(registry.listenerCount("/dup"), 0u);
    // Only now is the mount empty, and the source sees its single disconnect.
    EXPECT_EQ(source->disconnects, 1);
}

TEST(ListenerRegistryTest, BulkOperationsReachOnlyTheMountsListeners) {
    Registry registry(emptyConfig());
    auto a = makeSource("/bulk-a");
    auto b = makeSource("/bulk-b");
    auto plain = makeListener(1, a);
    auto relay = makeListener(2, a, true);
    auto other = makeListener(3, b);
    for (const auto& l : {plain, relay, other}) {
        registry.addListener(l);
    }

    // Only the relay client of the mount is stopped.
    registry.closeRelayClients("/bulk-a");
    EXPECT_EQ(relay->stops, 1);
    EXPECT_EQ(plain->stops, 0);

    registry.closeListeners("/bulk-a");
    EXPECT_EQ(plain->stops, 1);
    // closeListeners stops every listener of the mount, the relay client included, which takes its
    // stop count to 2.
    EXPECT_EQ(relay->stops, 2);
    EXPECT_EQ(other->stops, 0);
    // An unknown mount has nobody to stop, and the call must not fail.
    registry.closeListeners("/nobody");

    auto ad = std::make_shared<FakeAd>(FakeAd{"ad"});
    // The ad reaches only the listener of /bulk-b.
    registry.insertAd("/bulk-b", ad);
    ASSERT_EQ(other->ads.size(), 1u);
    EXPECT_EQ(other->ads[0], ad);
    EXPECT_TRUE(plain->ads.empty());

    // Same mount (a reconnected source) and another mount; the maps stay as they are until
    // the listeners switch themselves.
    auto returning = makeSource("/bulk-a");
    registry.moveListeners("/bulk-a", returning);
    registry.moveListeners("/bulk-a", b);
    registry.moveListeners("/nobody", b);
    // Both /bulk-a listeners received both move requests in call order; the /nobody call reached
    // no one.
    ASSERT_EQ(plain->moves.size(), 2u);
    EXPECT_EQ(plain->moves[0], returning);
    EXPECT_EQ(plain->moves[1], b);
    EXPECT_EQ(relay->moves.size(), 2u);
    EXPECT_TRUE(other->moves.empty());
    EXPECT_EQ(registry.listenerCount("/bulk-a"), 2u);
}

TEST(ListenerRegistryTest, LastListenerOfAnAutoStopRelayStopsIt) {
    struct Case {
        std::string mount;
        bool relayEnabled, onDemand, autoStop, configured;
        int disconnects;
    };
    // Only the first case meets every condition (relay enabled, on demand, auto stop, mount
    // configured); dropping any one of them keeps the source connected.
    const std::vector<Case> cases = {
        {"/relay-autostop", true, true, true, true, 1},
        {"/relay-keep", true, true, false, true, 0},
        {"/relay-always-on", true, false, true, true, 0},
        {"/relay-disabled", false, true, true, true, 0},
        {"/relay-unconfigured", true, true, true, false, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.mount);
        Registry registry(tc.configured
                              ? relayConfig(tc.mount, tc.relayEnabled, tc.onDemand, tc.autoStop)
                              : emptyConfig());
        auto source = makeSource(tc.mount);
        auto first = makeListener(1, source);
        auto second = makeListener(2, source);
        registry.addListener(first);
        registry.addListener(second);
        registry.removeListener(*first);
        // With one listener still registered, the source stays connected in every case.
        EXPECT_EQ(source->disconnects, 0);
        registry.removeListener(*second);
        EXPECT_EQ(source->disconnects, tc.disconnects);
        if (tc.disconnects > 0) {
            // The autostop disconnect asks for no fallback.
            EXPECT_TRUE(source->noFallback);
        }
    }
}

TEST(ListenerRegistryTest, ProcessRegistryBuildsWithoutTheSessionTypes) {
    // The process-wide alias with the real session types compiles, answers an empty registry's
    // queries with zero and null, and clear can be called on it.
    ListenerRegistry registry(emptyConfig());
    EXPECT_EQ(registry.totalListenerCount(), 0u);
    EXPECT_EQ(registry.findListener(1), nullptr);
    registry.clear();
}
