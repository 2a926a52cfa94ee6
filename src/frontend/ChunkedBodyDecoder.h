#pragma once

#include <cstddef>
#include <cstdint>

// Incremental decoder of a "Transfer-Encoding: chunked" body. Bytes are decoded in place:
// the payload is never longer than its framing, so it is compacted to the start of the input.
class ChunkedBodyDecoder {
  public:
    // Decodes `size` bytes at `data`; returns how many payload bytes now begin at `data`.
    // Sets `malformed` on invalid framing (the rest of the input is then not used). Bytes after
    // the final (zero-size) chunk and its trailer are ignored.
    std::size_t decode(char* data, std::size_t size, bool& malformed);
    // The final chunk and its trailer have been read.
    bool finished() const { return state_ == State::Done; }
    // Input bytes the last decode() used; the input after them is untouched.
    std::size_t consumed() const { return consumed_; }

  private:
    enum class State {
        Size,
        Extension,
        SizeLF,
        Data,
        DataCR,
        DataLF,
        TrailerLineStart,
        TrailerLine,
        TrailerEndLF,
        Done,
    };
    State state_ = State::Size;
    uint64_t chunkSize_ = 0;
    uint64_t remaining_ = 0;
    int digits_ = 0;
    std::size_t consumed_ = 0;
};
