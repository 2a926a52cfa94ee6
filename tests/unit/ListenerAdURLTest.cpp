// The pre- and postroll URL a listener plays: the mount's, or the one its URL-authentication
// reply names, which must be an http or https URL (the scheme in any case, as the ad cache
// reads it); any other value of the reply is ignored.
#include <memory>
#include <string>

#include "ListenerSessionPeer.h"
#include "LogCapture.h"
#include "foundation/MountConfig.h"

namespace {

class ListenerAdURLTest : public ListenerSessionPeer {};

}  // namespace

TEST_F(ListenerAdURLTest, AReplyNamesAnAdByItsHTTPURLWhateverTheSchemesCase) {
    auto mount = std::make_shared<MountConfig>();
    mount->name = "/ad-url";
    mount->setPrerollUrl("ads/pre.mp3");
    mount->setPostrollUrl("ads/post.mp3");
    config->mounts[mount->name] = mount;
    auto source = makeSource(mount->name, 0x11);

    struct Case {
        const char* header;  // the reply's value; null for none
        const char* played;  // the URL played
    };
    const Case cases[] = {
        {nullptr, "ads/pre.mp3"},  // the mount's own, a path under the web root
        {"http://ads.example/a.mp3", "http://ads.example/a.mp3"},
        {"https://ads.example/a.mp3", "https://ads.example/a.mp3"},
        {"HTTPS://ads.example/a.mp3", "HTTPS://ads.example/a.mp3"},
        {"Http://ads.example/a.mp3", "Http://ads.example/a.mp3"},
        // Not a URL: ignored (never a path under the web root, nor another scheme).
        {"ads/other.mp3", ""},
        {"/etc/passwd", ""},
        {"file:///etc/passwd", ""},
        {"httpx://ads.example/a.mp3", ""},
        {"http:/ads.example/a.mp3", ""},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        for (auto kind :
             {ListenerAdPlayback::AdKind::Preroll, ListenerAdPlayback::AdKind::Postroll}) {
            const bool pre = kind == ListenerAdPlayback::AdKind::Preroll;
            HeaderMap headers;
            if (c.header) {
                headers[pre ? "preroll" : "postroll"] = c.header;
            }
            std::string expected = c.played;
            if (!c.header && !pre) {
                expected = "ads/post.mp3";
            }
            EXPECT_EQ(ListenerAdPlayback::adURL(*source, headers, kind), expected);
            if (c.header && expected.empty()) {
                EXPECT_TRUE(log.contains(
                    std::string("[warning] /ad-url: Dynamic ") + (pre ? "preroll" : "postroll") +
                    " header must be a well-formed URL. Ignoring: " + c.header));
            }
        }
    }
}
