#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "ads/MidrollAd.h"
#include "foundation/HeaderMap.h"

class HTTPListenerSession;
class HTTPSourceSession;
namespace vemo {
struct async_stream_file;
}

// A listener's ads: the preroll before the stream, the midroll ads that replace the live stream
// during a source's ad break, and the postroll at the listening-time limit. Made at the
// listener's first ad (a listener without ads has none) and kept for the session's life.
//
// Pre- and postrolls are files read chunk by chunk and sent through the listener's write pipe
// like the live audio (so the title blocks stay exactly at the metadata points); midroll ads
// are in memory and go out from the listener's send step, each in its slot of the break.
//
// Threads: everything on the listener's strand. Its handlers hold the listener session, which
// owns this object.
class ListenerAdPlayback {
  public:
    enum class AdKind { Preroll, Postroll };

    explicit ListenerAdPlayback(HTTPListenerSession& session);
    ~ListenerAdPlayback();
    ListenerAdPlayback(const ListenerAdPlayback&) = delete;
    ListenerAdPlayback& operator=(const ListenerAdPlayback&) = delete;

    // The pre- or postroll URL of the source's mount, replaced by the listener's header of the
    // same name (a URL authentication reply; a value that is not a URL is ignored with a
    // warning); empty when there is none or pre- and postrolls are off.
    static std::string adURL(const HTTPSourceSession& source, const HeaderMap& headers,
                             AdKind kind);
    // Places a local ad path under the web root: joined to it as text (a leading "/" stays
    // under the root), made canonical, and inside the web root's own canonical path. False (and
    // the path unchanged) when it does not exist there or leads out of it.
    static bool resolveAdPath(const std::filesystem::path& webRoot, std::string& path);

    // Plays the preroll at url, then the stream (a local path that does not resolve closes
    // the listener). A remote ad that is not ready within a short wait (adWaitTime), or is not
    // audio of the mount's format, is skipped as one that could not be fetched: live audio
    // for a preroll, the close for a postroll.
    void playPrerollFrom(const std::string& url);
    // The listening-time limit: the live stream stops once the current frame has gone out, so
    // the listener gets nothing of it past its limit; the postroll at url plays from there
    // when its file is ready (a remote one waits at most adWaitTime), then the listener is
    // closed. A listener whose preroll still plays is closed at once.
    void requestPostroll(const std::string& url);
    bool postrollRequested() const { return postrollRequested_; }
    // A send step past the limit: the live stream stays stopped (it stops here when the
    // action that was to stop it gave way to a move to another source, which ended the frame
    // itself), and the postroll starts once its file is ready and nothing is being written.
    void keepStoppedPastLimit();

    // The listener starts (after its head, or its preroll) during the source's ad break: it
    // joins the break from the ad playing now, or plays live audio until the next ready ad's
    // slot starts.
    void joinBreak();
    // The listener starts without a break: ads queued meanwhile are from a past one.
    void forgetBreak();

    // A midroll ad for this listener; it waits in the queue for its slot. An ad of a break
    // that a newer one has replaced is not taken, and the queued ads of such a break go.
    void insertAd(std::shared_ptr<const MidrollAd> ad);
    bool hasQueuedAds() const { return !queue_.empty(); }
    // A live listener whose first queued ad's slot has started arms the midroll.
    void startMidrollWhenDue();
    // The send step while midroll ads play.
    void sendMidroll();
    // Forgets the queued midroll ads; a listener playing one goes back to live audio.
    void dropMidrollAds();
    // The title of the midroll ad playing, or null.
    std::shared_ptr<const std::string> playingTitle() const;

    // A chunk of the pre- or postroll file has been written: the next one follows.
    void onChunkWritten();
    // The session closes: a pending wake at the end of a midroll ad's slot lets go of it.
    void onClosed();

    // How long a listener waits for the ad cache's answer before it goes on without the ad:
    // 3 seconds, or ZORVIK_AD_WAIT_MS.
    static std::chrono::nanoseconds adWaitTime();

  private:
    using Then = void (ListenerAdPlayback::*)(const std::string&);
    // Runs then with the local file of an ad URL: a remote one through the ad cache (an empty
    // path when it could not be fetched), a local one under the web root (a path that does not
    // resolve there closes the session instead).
    void withAdFile(const std::string& url, Then then);
    // Waits for the answer of ad request `request` for url at most adWaitTime, then runs
    // then with an empty path.
    void armAdWait(uint64_t request, Then then, const std::string& url);
    // Whether request is the one waited for (and now answered); false for an answer that
    // comes after the wait gave up on it.
    bool takeAnswer(uint64_t request);
    void playPreroll(const std::string& path);
    // The answer for the postroll (an empty path when there is none): its file is opened.
    void armPostroll(const std::string& path);
    // The end of the frame that was going out at the limit: nothing more of the live stream.
    void stopAtLimit();
    void startPostrollWhenReady();
    void playPostroll(std::shared_ptr<vemo::async_stream_file> file);
    // The ad file at path opened for reading, or null (an empty path, a file that does not
    // open).
    static std::shared_ptr<vemo::async_stream_file> openAdFile(const std::string& path);
    // Sends file, then completion; false when there is no file.
    bool streamAdFile(std::shared_ptr<vemo::async_stream_file> file,
                      std::function<void()> completion);
    void readAdChunk();
    // Milliseconds since the start of the source's ad break.
    int64_t adBreakElapsedMs() const;
    // Drops the queued ads whose slots ended before they could start, and those of a break
    // that a newer one replaced.
    void skipPassedAds();
    // Whether ad belongs to the source's current break.
    bool ofCurrentBreak(const MidrollAd& ad) const;
    void beginMidrollPlayback();
    void onAdPlaybackEnd();

    HTTPListenerSession& session_;

    // Midroll ads ready to play, in the order of their slots; the front one plays once its slot
    // has started (live audio goes on until then).
    std::deque<std::shared_ptr<const MidrollAd>> queue_;
    // The front ad has started: it is sent to its end even when its slot ends first.
    bool frontStarted_ = false;
    // `waking_` while the wait for the end of the playing ad's slot is pending.
    bool waking_ = false;
    // The postroll was asked for (once, at the limit); the live stream has stopped; the answer
    // came (postrollFile_ is its file, or null); the postroll has started.
    bool postrollRequested_ = false;
    bool stoppedAtLimit_ = false;
    bool postrollAnswered_ = false;
    bool postrollStarted_ = false;
    std::shared_ptr<vemo::async_stream_file> postrollFile_;
    // Bytes of the playing midroll ad already taken.
    uint64_t offset_ = 0;
    // The pre- or postroll file being sent, its chunk and what runs after the file.
    std::shared_ptr<vemo::async_stream_file> file_;
    std::string chunk_;
    std::function<void()> fileDone_;
    // Wakes the listener at the end of the playing midroll ad's slot (made at first use).
    std::unique_ptr<boost::asio::steady_timer> wake_;
    // Ends the wait for the ad cache's answer (made at first use); adRequest_ numbers the
    // requests, adWaiting_ says that the latest is still waited for.
    std::unique_ptr<boost::asio::steady_timer> adWait_;
    uint64_t adRequest_ = 0;
    bool adWaiting_ = false;
};
