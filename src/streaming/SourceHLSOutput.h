#pragma once

#include <functional>
#include <memory>

class HTTPSourceSession;

// A mount's HLS output (its segmenter) as a source sees it. The streaming core knows no more
// of HLS than this: the HLS folder makes the outputs, through the starter it hands to
// StreamingServices::setHLSStarter at start-up, and reads the playlists from its own type.
//
// Life of one output: made and started for a source when HLS is on for its mount; paused when
// that source disconnects (files, numbering and list stay); handed to a source that takes the
// mount over, which resumes it; stopped for good when the source holding it is destroyed.
// At most one source holds a given output.
class SourceHLSOutput {
  public:
    virtual ~SourceHLSOutput() = default;
    // The source left; the output waits for a successor.
    virtual void pause() = 0;
    // `source` took the mount over with a stream of the same format and feeds it now.
    virtual void resume(const std::shared_ptr<HTTPSourceSession>& source) = 0;
    // For good; idempotent.
    virtual void stop() = 0;
    // Stopped, or refused the stream at start.
    virtual bool isStopped() const = 0;
};

// Makes and starts the HLS output for a source whose mount has HLS on; null when it makes none.
using SourceHLSStarter =
    std::function<std::shared_ptr<SourceHLSOutput>(const std::shared_ptr<HTTPSourceSession>&)>;
