#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Separates the in-band ICY metadata of a relayed stream from its audio. The upstream sends
// `interval` audio bytes, then one length byte L and 16 * L bytes of metadata text, and so
// on; reads may split that pattern anywhere. The audio reaches the sink in place (straight
// from the caller's bytes, never copied); only metadata is gathered here.
class IcyStreamReader {
  public:
    enum class Result { Ok, BadLength };

    struct Sink {
        std::function<void(const uint8_t* data, size_t length)> onAudio;
        // The StreamTitle of a complete block that holds one (raw bytes, unescaped).
        std::function<void(const std::string& title)> onTitle;
    };

    // Starts a new stream: interval 0 means the upstream sends pure audio.
    void reset(int32_t interval);
    // Feeds n bytes in stream order. BadLength: a length byte of 0x80 or more arrived (its
    // value as a signed byte, times 16, is in badLength()); nothing after it was handed on.
    Result feed(const uint8_t* data, size_t n, const Sink& sink);

    int32_t interval() const { return interval_; }
    int32_t badLength() const { return badLength_; }

    // The title a complete block holds, if any: "StreamTitle='(.*?)';" when the text has a
    // ";", else "StreamTitle='(.*?)'$".
    static bool extractTitle(const std::string& block, std::string& title);

  private:
    int32_t interval_ = 0;
    // Audio bytes still due before the next length byte.
    int64_t audioUntilMetadata_ = 0;
    bool inMetadata_ = false;
    size_t metadataRemaining_ = 0;
    std::string metadataText_;
    int32_t badLength_ = 0;
};
