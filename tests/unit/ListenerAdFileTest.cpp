// A preroll file larger than the connection takes at once reaches a listener that reads late
// whole, followed by the live stream: what the socket held back goes out at the next pacing
// visits, also before the live stream has started.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "EncodedAudio.h"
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
    const auto ad = mpegFrames(120, 0xAD);  // 50 kB: more than the small buffers hold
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
    const auto liveFrame = mpegFrames(1, 0x11);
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

// A listener moved to another Ogg source while its postroll plays gets the postroll whole: the
// new stream's header pages wait for the live audio (which the postroll ends with the
// listener), rather than going out between two of the postroll's chunks.
TEST_F(ListenerAdFileTest, APostrollIsNotInterruptedByTheHeaderPagesOfANewSource) {
    EncodedAudio audio;
    // Five seconds of noise: more than the source collects before it publishes its pages.
    const std::string noise =
        "sox -V1 -R -n -r 44100 -c 2 -b 16 -t wav - synth 5 pinknoise vol 0.5 | oggenc -Q ";
    const auto first = audio.encode("", noise + "- -o {out}", "first.ogg");
    const auto second = audio.encode("", noise + "-q 8 - -o {out}", "second.ogg");
    TempDirectory webRoot;
    std::filesystem::create_directories(webRoot.path() / "ads");
    const auto ad = mpegFrames(120, 0xAD);  // 50 kB: two chunks, held back by the socket
    std::ofstream(webRoot.path() / "ads" / "post.mp3", std::ios::binary)
        .write(reinterpret_cast<const char*>(ad.data()), std::streamsize(ad.size()));
    config->webRoot = webRoot.path();
    auto mount = std::make_shared<MountConfig>();
    mount->name = "/postroll-ogg";
    mount->setPostrollUrl("ads/post.mp3");
    mount->maxListenerDuration = 1;
    config->mounts[mount->name] = mount;

    auto source = makeSource(mount->name, first, "application/ogg");
    auto target = makeSource("/postroll-ogg-target", second, "application/ogg");
    ASSERT_TRUE(target->oggHeaderPages());
    auto listener = connect(source);
    // Live audio for a second, then the postroll's first bytes.
    const std::vector<uint8_t> adStart(ad.begin(), ad.begin() + 1000);
    ASSERT_TRUE(readUntil([&] {
        return std::search(received_.begin(), received_.end(), adStart.begin(), adStart.end()) !=
               received_.end();
    }));
    // The peer stops reading while the postroll plays; the move waits behind its chunk.
    runFor(100ms);
    listener->moveToSource(target);
    runFor(100ms);
    EXPECT_TRUE(readUntil([&] { return listener->isClosed(); }));
    readUntil([] { return false; });  // what is left, up to the end of the connection
    EXPECT_EQ(listener->source(), target);
    const bool adWhole =
        std::search(received_.begin(), received_.end(), ad.begin(), ad.end()) != received_.end();
    EXPECT_TRUE(adWhole) << "the postroll did not arrive whole";
    const auto& pages = *target->oggHeaderPages();
    const bool pagesSent = std::search(received_.begin(), received_.end(), pages.begin(),
                                       pages.end()) != received_.end();
    EXPECT_FALSE(pagesSent) << "the new source's header pages went out";
}
