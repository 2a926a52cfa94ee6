/*
 * Connects a mount's HLS segmenter to the source that feeds it. startSourceHLS builds the options
 * from the mount's and the server's settings, starts the segmenter on the server's io_context and
 * wraps it in an HLSMountOutput that the source holds. resume gives the segmenter a new input for
 * the source that takes over, and hlsSegmenter gets the running segmenter back from a source.
 */
#include "hls/HLSMountOutput.h"

#include "foundation/MountConfig.h"
#include "foundation/ServerConfig.h"
#include "frontend/ServerContext.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingServices.h"

namespace {

// Each getter locks the weak pointer on its own call, so once the source is gone every read
// returns null, empty or 0.
class SourceStreamInput : public HLSStreamInput {
  public:
    explicit SourceStreamInput(const std::shared_ptr<HTTPSourceSession>& source)
        : source_(source) {}

    std::shared_ptr<StreamAudioBuffer> audioBuffer() const override {
        auto source = source_.lock();
        return source ? source->audioBuffer() : nullptr;
    }
    std::optional<std::string> contentType() const override {
        auto source = source_.lock();
        std::string type = source ? source->requestHeader("content-type") : std::string();
        // An empty content-type header counts as none.
        return type.empty() ? std::nullopt : std::optional<std::string>(std::move(type));
    }
    std::string title() const override {
        auto source = source_.lock();
        return source ? source->title() : std::string();
    }
    int32_t bitrate() const override {
        auto source = source_.lock();
        return source ? source->bitrate() : 0;
    }
    int32_t inputSamplerate() const override {
        auto source = source_.lock();
        return source ? source->inputSamplerate() : 0;
    }

  private:
    std::weak_ptr<HTTPSourceSession> source_;
};

}  // namespace

void HLSMountOutput::resume(const std::shared_ptr<HTTPSourceSession>& source) {
    // A fresh input is made because the old one points weakly at the earlier source.
    segmenter_->resume(makeSourceStreamInput(source));
}

std::shared_ptr<HLSStreamInput> makeSourceStreamInput(
    const std::shared_ptr<HTTPSourceSession>& source) {
    return std::make_shared<SourceStreamInput>(source);
}

std::shared_ptr<SourceHLSOutput> startSourceHLS(const std::shared_ptr<HTTPSourceSession>& source) {
    const ServerConfig& config = source->streaming().config();
    auto mount = source->mountConfig();
    HLSSegmenterOptions options;
    options.mount = source->mount();
    options.webRoot = config.webRoot;
    if (mount) {
        // Without a mount configuration the mount settings keep their defaults; the server's
        // settings are set in every case.
        options.mountSettings = {mount->hlsSegmentSize, mount->hlsMaxSegments};
    }
    options.serverSettings = {config.hlsSegmentSize, config.hlsMaxSegments};
    auto segmenter =
        std::make_shared<HLSSegmenter>(source->getServer()->getIoContext().get_executor(),
                                       std::move(options), makeSourceStreamInput(source));
    segmenter->start();
    return std::make_shared<HLSMountOutput>(std::move(segmenter));
}

std::shared_ptr<HLSSegmenter> hlsSegmenter(const HTTPSourceSession& source) {
    // The cast gives null both when the source has no HLS output and when its output is not an
    // HLSMountOutput.
    auto output = std::dynamic_pointer_cast<HLSMountOutput>(source.hlsOutput());
    if (!output || output->isStopped()) {
        return nullptr;
    }
    return output->segmenter();
}
