// A listener's pending actions (a midroll break's start, a move to another source) wait for
// the write in flight and start when it completes: here a listener whose peer stops reading,
// so that a write stays in flight, receives the action meanwhile, and carries it out once the
// peer reads again.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "ListenerSessionPeer.h"
#include "ads/MidrollAd.h"

using namespace std::chrono_literals;

namespace {

class ListenerPendingActionTest : public ListenerSessionPeer {};

}  // namespace

TEST_F(ListenerPendingActionTest, ActionsArmedBehindAStalledWriteStartWhenItCompletes) {
    struct Case {
        const char* name;
        // Arms the action on the listener; returns what shows that it ran.
        std::function<std::function<bool()>(HTTPListenerSession&, HTTPSourceSession&)> arm;
    };
    const Case cases[] = {
        {"midroll",
         [&](HTTPListenerSession& listener, HTTPSourceSession& source) {
             const auto ad = mpegFrames(20, 0xAD);
             const int64_t breakStart = source.startMidrollBreak(5000);
             listener.postInsertAd(std::make_shared<const MidrollAd>(
                 MidrollAd{std::make_shared<const std::string>(ad.begin(), ad.end()), 5000, 0, "Ad",
                           breakStart}));
             return std::function<bool()>([this, &listener, ad] {
                 return listener.playbackState() == ListenerPlaybackState::MidrollAd &&
                        std::search(received_.begin(), received_.end(), ad.begin(), ad.end()) !=
                            received_.end();
             });
         }},
        {"move",
         [&](HTTPListenerSession& listener, HTTPSourceSession&) {
             auto target = makeSource("/pending-target", 0x77);
             listener.moveToSource(target);
             return std::function<bool()>(
                 [&listener, target] { return listener.source() == target; });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        received_.clear();
        auto source = makeSource(std::string("/pending-") + c.name, 0x11);
        auto listener = connect(source);
        // The head and the first live write go out; the peer reads nothing, so that write
        // stays in flight. (The peer must read again within the inactivity deadline, short
        // in these tests.)
        runFor(100ms);
        auto ran = c.arm(*listener, *source);
        runFor(100ms);
        EXPECT_FALSE(listener->isClosed());
        EXPECT_TRUE(readUntil(ran)) << "the action never started";
        listener->close();
        client_.close();
        runFor(50ms);
    }
}
