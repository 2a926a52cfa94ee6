/*
 * Decodes chunked transfer framing in place, one state step per framing byte, with state_,
 * chunkSize_, remaining_ and framingBytes_ carried across decode() calls so that a size line or a
 * chunk may be split over several inputs. Payload bytes are moved down over the framing already
 * passed, so out never gets ahead of in. A refusal records consumed_ at the offending byte and
 * returns the payload decoded before it. consumed() and finished() describe the most recent
 * decode().
 */
#include "foundation/ChunkedBodyDecoder.h"

#include <cstring>

#include "foundation/HeaderFields.h"

namespace {
// -1 for a non-hex byte, which the Size state takes as the end of the digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
// Chunk sizes above this are refused rather than risking overflow.
constexpr uint64_t kMaxChunkSize = uint64_t{1} << 48;
}  // namespace

std::size_t ChunkedBodyDecoder::decode(char* data, std::size_t size, bool& malformed) {
    malformed = false;
    std::size_t in = 0;
    std::size_t out = 0;
    // The body is malformed at `in`: what was decoded before it stands.
    auto refuse = [&]() {
        malformed = true;
        consumed_ = in;
        return out;
    };
    // Resetting framingBytes_ gives each size line its own kMaxSizeLine budget.
    auto startSizeLine = [this]() {
        state_ = State::Size;
        chunkSize_ = 0;
        digits_ = 0;
        framingBytes_ = 0;
    };
    // A zero size starts the trailer section, which gets a fresh kMaxTrailer budget.
    auto endOfSizeLine = [this]() {
        if (chunkSize_ == 0) {
            state_ = State::TrailerLineStart;
            framingBytes_ = 0;
        } else {
            remaining_ = chunkSize_;
            state_ = State::Data;
        }
    };
    // A byte of a chunk extension or of a trailer line: the line end, a CR that must be
    // followed by it, or text, which holds no control byte but HTAB (a trailer line holds what
    // a header field line may). False when the byte has no place there.
    auto lineText = [this](char c, State afterCR, auto&& atLineEnd) {
        // atLineEnd lets the same check end a size line (into the chunk's data) or a trailer line
        // (back to the next line start).
        if (c == '\n') {
            atLineEnd();
        } else if (c == '\r') {
            state_ = afterCR;
        } else if (isForbiddenFieldByte(c)) {
            return false;
        }
        return true;
    };
    while (in < size && state_ != State::Done) {
        char c = data[in];
        // Payload bytes and the CRLF after them are not counted, so only framing is bounded.
        if (state_ != State::Data && state_ != State::DataCR && state_ != State::DataLF) {
            const bool sizeLine =
                state_ == State::Size || state_ == State::Extension || state_ == State::SizeLF;
            if (++framingBytes_ > (sizeLine ? kMaxSizeLine : kMaxTrailer)) {
                return refuse();
            }
        }
        switch (state_) {
            case State::Size: {
                int v = hexValue(c);
                if (v >= 0) {
                    // Checked before multiplying: a size up to 2^48 times 16 plus 15 stays far
                    // below 2^64.
                    if (chunkSize_ > kMaxChunkSize) {
                        return refuse();
                    }
                    chunkSize_ = chunkSize_ * 16 + static_cast<uint64_t>(v);
                    ++digits_;
                    ++in;
                    break;
                }
                // A size line needs at least one hex digit.
                if (digits_ == 0) {
                    return refuse();
                }
                if (c == ';' || c == ' ' || c == '\t') {
                    state_ = State::Extension;
                } else if (c == '\r') {
                    state_ = State::SizeLF;
                } else if (c == '\n') {
                    endOfSizeLine();
                } else {
                    return refuse();
                }
                ++in;
                break;
            }
            case State::Extension:
                if (!lineText(c, State::SizeLF, endOfSizeLine)) {
                    return refuse();
                }
                ++in;
                break;
            case State::SizeLF:
                if (c != '\n') {
                    return refuse();
                }
                endOfSizeLine();
                ++in;
                break;
            case State::Data: {
                // Copies what both the input and the chunk allow: with remaining_ 5 and 3 bytes
                // left, 3 are copied, remaining_ becomes 2 and the next call resumes in Data.
                std::size_t n = size - in;
                if (n > remaining_) {
                    n = static_cast<std::size_t>(remaining_);
                }
                // Source and destination may overlap, hence memmove; they are equal when a call
                // resumes mid-chunk with no framing yet removed.
                if (out != in) {
                    std::memmove(data + out, data + in, n);
                }
                out += n;
                in += n;
                remaining_ -= n;
                if (remaining_ == 0) {
                    state_ = State::DataCR;
                }
                break;
            }
            case State::DataCR:
                if (c == '\r') {
                    state_ = State::DataLF;
                } else if (c == '\n') {
                    startSizeLine();
                } else {
                    return refuse();
                }
                ++in;
                break;
            case State::DataLF:
                if (c != '\n') {
                    return refuse();
                }
                startSizeLine();
                ++in;
                break;
            case State::TrailerLineStart:
                // An empty line (CRLF or LF alone) ends the trailer and the body.
                if (c == '\r') {
                    state_ = State::TrailerEndLF;
                } else if (c == '\n') {
                    state_ = State::Done;
                } else if (isForbiddenFieldByte(c)) {
                    return refuse();
                } else {
                    state_ = State::TrailerLine;
                }
                ++in;
                break;
            case State::TrailerLine:
                if (!lineText(c, State::TrailerLineLF,
                              [this]() { state_ = State::TrailerLineStart; })) {
                    return refuse();
                }
                ++in;
                break;
            case State::TrailerLineLF:
                if (c != '\n') {
                    return refuse();
                }
                state_ = State::TrailerLineStart;
                ++in;
                break;
            case State::TrailerEndLF:
                if (c != '\n') {
                    return refuse();
                }
                state_ = State::Done;
                ++in;
                break;
            case State::Done:
                break;
        }
    }
    // When Done is reached early, in stops short of size and the bytes after it stay untouched.
    consumed_ = in;
    return out;
}
