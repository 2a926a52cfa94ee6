#pragma once

#include <memory>

#include "hls/HLSSegmenter.h"
#include "streaming/SourceHLSOutput.h"

class HTTPSourceSession;

// A mount's segmenter as the output its source holds (SourceHLSOutput). The HLS request
// handlers reach the segmenter back through the source: hlsSegmenter(*source).
class HLSMountOutput : public SourceHLSOutput {
  public:
    explicit HLSMountOutput(std::shared_ptr<HLSSegmenter> segmenter)
        : segmenter_(std::move(segmenter)) {}

    void pause() override { segmenter_->pause(); }
    void resume(const std::shared_ptr<HTTPSourceSession>& source) override;
    void stop() override { segmenter_->stop(); }
    bool isStopped() const override { return segmenter_->isStopped(); }

    const std::shared_ptr<HLSSegmenter>& segmenter() const { return segmenter_; }

  private:
    std::shared_ptr<HLSSegmenter> segmenter_;
};

// What the segmenter reads of a source. It holds the source weakly: the segmenter must not
// keep a departed source (and its ring) alive, and a source that is gone reads as no stream.
std::shared_ptr<HLSStreamInput> makeSourceStreamInput(
    const std::shared_ptr<HTTPSourceSession>& source);

// The starter handed to StreamingServices: a segmenter for the source's mount with the
// mount's and the server's HLS settings, on the source's io_context, already started.
std::shared_ptr<SourceHLSOutput> startSourceHLS(const std::shared_ptr<HTTPSourceSession>& source);

// The running segmenter of the source's mount; null when HLS is off or stopped for it.
std::shared_ptr<HLSSegmenter> hlsSegmenter(const HTTPSourceSession& source);
