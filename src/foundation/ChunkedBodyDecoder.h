#pragma once

#include <cstddef>
#include <cstdint>

// Incremental decoder of a "Transfer-Encoding: chunked" body, for the bodies of requests and of
// responses alike. Bytes are decoded in place: the payload is never longer than its framing, so
// it is compacted to the start of the input. Nothing is held between calls, but the framing
// around the payload is bounded all the same, so that a peer cannot keep a transfer going
// without ever sending payload.
class ChunkedBodyDecoder {
  public:
    // Longest chunk-size line (size, extensions and line end), and longest trailer section
    // (every field line and the blank line that ends the body); longer is malformed.
    static constexpr std::size_t kMaxSizeLine = 4096;
    static constexpr std::size_t kMaxTrailer = 16384;

    // Decodes `size` bytes at `data`; returns how many payload bytes now begin at `data`.
    // Sets `malformed` on invalid framing (the rest of the input is then not used), a control
    // byte other than HTAB in a chunk extension or a trailer line included (a CR there must
    // end the line). Bytes after the final (zero-size) chunk and its trailer are ignored.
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
        TrailerLineLF,
        TrailerEndLF,
        Done,
    };
    State state_ = State::Size;
    uint64_t chunkSize_ = 0;
    uint64_t remaining_ = 0;
    int digits_ = 0;
    // Bytes of the current chunk-size line, or of the trailer section, read so far.
    std::size_t framingBytes_ = 0;
    std::size_t consumed_ = 0;
};
