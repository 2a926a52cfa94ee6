#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "streaming/HTTPSourceSession.h"
#include "streaming/SourceStartWaiters.h"

class MemoryMappedStreamAudioBuffer;

// A mount played from an audio file under the web root, in an endless loop: the file is
// loaded once into a read-only mapping that becomes the mount's ring, and every listener reads
// it from its own position round and round (paced at the stream rate by the listener). There
// is no connection, no read loop and no inactivity deadline.
//
// start() loads the file on the file pool (never on a worker thread) and finishes on the
// session's strand. The requests waiting for it (the first, and any that arrive while it
// loads, on any worker) each hear once: ready, after the mapping became the ring, or failed,
// after the session closed and left the source map. Until ready the session is in the map but
// not connected. A session closed while it loads because another source took the mount tells
// its waiters ready: they go on with that source.
class AudioFileSourceSession : public HTTPSourceSession {
  public:
    // A file this small cannot hold a few frames: nothing to loop.
    static constexpr uint64_t kMinFileSize = 4096;

    AudioFileSourceSession(SourceSessionSetup setup, std::string path);
    ~AudioFileSourceSession() override;

    void start() override;
    void disconnect(bool noFallback) override;
    bool isConnected() const override;
    bool hasWritableRing() const override { return false; }
    bool waitUntilStarted(std::function<void()> onReady, std::function<void()> onFailure) override;

  private:
    void onLoaded(std::shared_ptr<MemoryMappedStreamAudioBuffer> file, std::error_code ec);
    void fail();
    void notifyReady();

    const std::string path_;
    SourceStartWaiters waiters_;
};
