// A preroll file larger than the connection takes at once reaches a listener that reads late
// whole, followed by the live stream: what the socket held back goes out at the next pacing
// visits, also before the live stream has started.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ListenerSessionPeer.h"
#include "TempDirectory.h"
#include "foundation/MountConfig.h"

using namespace std::chrono_literals;

namespace {

class ListenerAdFileTest : public ListenerSessionPeer {};

}  // namespace

TEST_F(ListenerAdFileTest, APrerollTheSocketHoldsBackReachesALatePeerWhole) {
    TempDirectory webRoot;
    std::filesystem::create_directories(webRoot.path() / "ads");
    const auto ad = mp3Frames(120, 0xAD);  // 50 kB: more than the small buffers hold
    std::ofstream(webRoot.path() / "ads" / "big.mp3", std::ios::binary)
        .write(reinterpret_cast<const char*>(ad.data()), std::streamsize(ad.size()));
    config->webRoot = webRoot.path();
    auto mount = std::make_shared<MountConfig>();
    mount->name = "/preroll-late";
    mount->setPrerollUrl("ads/big.mp3");
    config->mounts[mount->name] = mount;

    auto listener = connect(makeSource(mount->name, 0x11));
    // The head and the preroll's first chunk go out until the socket is full; the peer
    // reads nothing yet.
    runFor(200ms);
    const auto liveFrame = mp3Frames(1, 0x11);
    auto adThenLive = [&] {
        auto at = std::search(received_.begin(), received_.end(), ad.begin(), ad.end());
        return at != received_.end() &&
               std::search(at + std::ptrdiff_t(ad.size()), received_.end(), liveFrame.begin(),
                           liveFrame.end()) != received_.end();
    };
    EXPECT_TRUE(readUntil(adThenLive)) << "received " << received_.size() << " bytes";
    EXPECT_FALSE(listener->isClosed());
    listener->close();
}
