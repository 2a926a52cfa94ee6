#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "audio/StreamAudioBuffer.h"

// A read-only audio file presented as an endlessly looping ring: a file source's listeners
// read it from their own positions round and round, with the same readers as a live ring.
// The mapping stays valid for as long as any holder of this buffer exists.
//
// The mapping is a private copy of the file in memory, made read-only once filled, rather
// than a mapping of the file itself: a file truncated or rewritten on disk while listeners
// read it would otherwise fault (SIGBUS) in their reads. Hence the size limit.
class MemoryMappedStreamAudioBuffer : public StreamAudioBuffer {
  public:
    static constexpr uint64_t kMaxFileSize = 256ull * 1024 * 1024;

    // Maps a copy of the file read-only (its length taken from the open file, its bytes read
    // from that same descriptor); the ring is the audio between the file's tags
    // (audioRegionBetweenTags). Empty, with ec set, when it cannot be opened, read or mapped,
    // is no regular file, holds no audio, or is larger than maxSize (file_too_large).
    // Reads the whole file: call it where blocking on the disk is allowed.
    static std::shared_ptr<MemoryMappedStreamAudioBuffer> mapFile(const std::string& path,
                                                                  std::error_code& ec,
                                                                  uint64_t maxSize = kMaxFileSize);

    // mapping owns the memory at data (size bytes, perhaps inside a larger block) and releases
    // it when the last holder goes.
    MemoryMappedStreamAudioBuffer(std::shared_ptr<const void> mapping, const uint8_t* data,
                                  uint64_t size);

    // The file is never written.
    void write(const uint8_t* data, uint64_t length) override;
    bool loops() const override { return true; }
    uint64_t size() const { return capacity(); }
    // The file's bytes; they never change.
    const uint8_t* data() const { return data_; }

  private:
    std::shared_ptr<const void> mapping_;
    const uint8_t* data_;
};
