#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "streaming/StreamAudioBuffer.h"

// A read-only audio file presented as an endlessly looping ring: a file source's listeners
// read it from their own positions round and round, with the same readers as a live ring.
// The mapping stays valid for as long as any holder of this buffer exists.
class MemoryMappedStreamAudioBuffer : public StreamAudioBuffer {
  public:
    // Maps the file read-only (its length taken from the open file). Empty when it cannot be
    // opened or mapped, or is empty, with ec set.
    static std::shared_ptr<MemoryMappedStreamAudioBuffer> mapFile(const std::string& path,
                                                                  std::error_code& ec);

    // mapping owns the memory at data (size bytes) and releases it when the last holder goes.
    MemoryMappedStreamAudioBuffer(std::shared_ptr<const void> mapping, const uint8_t* data,
                                  uint64_t size);

    // The file is never written.
    void write(const uint8_t* data, uint64_t length) override;
    bool loops() const override { return true; }
    uint64_t size() const { return capacity(); }

  private:
    std::shared_ptr<const void> mapping_;
};
