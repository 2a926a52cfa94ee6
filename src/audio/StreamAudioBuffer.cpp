#include "audio/StreamAudioBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>

#include "audio/AudioFormat.h"
#include "audio/AudioFrameSearch.h"
#include "audio/FrameSyncRule.h"

void StreamAudioBuffer::FreeDeleter::operator()(uint8_t* p) const {
    std::free(p);
}

StreamAudioBuffer::StreamAudioBuffer(uint64_t capacity) : capacity_(capacity) {
    if (capacity_ == 0) {
        throw std::invalid_argument("audio ring capacity must be positive");
    }
    // aligned_alloc wants a size that is a multiple of the alignment.
    const uint64_t rounded = (capacity_ + 15) & ~uint64_t{15};
    storage_.reset(static_cast<uint8_t*>(std::aligned_alloc(16, rounded)));
    if (!storage_) {
        throw std::bad_alloc();
    }
    data_ = storage_.get();
    std::memset(data_, 0, rounded);
}

StreamAudioBuffer::StreamAudioBuffer(const uint8_t* data, uint64_t size)
    : capacity_(size), data_(const_cast<uint8_t*>(data)), total_(size), highest_(size) {
    // The block is only ever read: write() of a ring made this way must be overridden.
    if (capacity_ == 0 || data_ == nullptr) {
        throw std::invalid_argument("audio ring capacity must be positive");
    }
}

StreamAudioBuffer::~StreamAudioBuffer() = default;

uint64_t StreamAudioBuffer::oldestHeld() const {
    const uint64_t highest = highestWritten();
    return highest > capacity_ ? highest - capacity_ : 0;
}

uint64_t StreamAudioBuffer::bytesWritten() const {
    const uint64_t total = totalWritten();
    const uint64_t oldest = oldestHeld();
    return total > oldest ? total - oldest : 0;
}

void StreamAudioBuffer::write(const uint8_t* data, uint64_t length) {
    std::shared_ptr<StreamAudioBuffer> forward;
    {
        std::unique_lock lock(mutex_);
        if (successor_) {
            forward = successor_;
        } else {
            const uint64_t total = total_.load(std::memory_order_relaxed);
            // Only the last capacity bytes of an oversized write can stay in the ring.
            const uint64_t skip = length > capacity_ ? length - capacity_ : 0;
            const uint8_t* src = data + skip;
            uint64_t remaining = length - skip;
            uint64_t at = (total + skip) % capacity_;
            while (remaining > 0) {
                const uint64_t piece = std::min(remaining, capacity_ - at);
                std::memcpy(data_ + at, src, piece);
                src += piece;
                remaining -= piece;
                at = (at + piece) % capacity_;
            }
            total_.store(total + length, std::memory_order_release);
            if (total + length > highest_.load(std::memory_order_relaxed)) {
                highest_.store(total + length, std::memory_order_release);
            }
        }
    }
    if (forward) {
        forward->write(data, length);
    }
}

void StreamAudioBuffer::copyOutLocked(uint64_t position, uint8_t* out, uint64_t length) const {
    uint64_t at = position % capacity_;
    while (length > 0) {
        const uint64_t piece = std::min(length, capacity_ - at);
        std::memcpy(out, data_ + at, piece);
        out += piece;
        length -= piece;
        at = 0;
    }
}

CodecProbe StreamAudioBuffer::probe(AudioFormat format) const {
    std::span<const uint8_t> region;
    {
        std::shared_lock lock(mutex_);
        const uint64_t total = total_.load(std::memory_order_relaxed);
        // Up to the write position: the whole stream so far while the ring has not wrapped.
        region = {data_, total <= capacity_ ? total : total % capacity_};
    }
    return probeCodec(region, format);
}

void StreamAudioBuffer::rewindToFrameSync(AudioFormat format) {
    rewindToFrameSync(frameSyncRuleFor(format));
}

void StreamAudioBuffer::rewindToFrameSync(const FrameSyncRule* rule) {
    if (rule == nullptr || loops()) {
        return;
    }
    std::unique_lock lock(mutex_);
    const uint64_t total = total_.load(std::memory_order_relaxed);
    if (total == 0) {
        return;
    }
    uint64_t end = lastWholeFrameEndLocked(*rule);
    // The slots behind the new edge still hold the old tail, not the bytes a full ring
    // would hold there: readers keep their hold-back (a sixteenth of the ring by default)
    // away from those slots, so the edge ends up no further back than that from the highest
    // it has been (a second rewind before the next stream writes must not add to the first).
    if (end > total || highest_.load(std::memory_order_relaxed) - end > capacity_ / 16) {
        end = total;
    }
    // Marked even where the edge stays: readers learn where the next stream starts.
    total_.store(end, std::memory_order_release);
    lastRewind_ = end;
    rewinds_.fetch_add(1, std::memory_order_release);
}

FrameCheck StreamAudioBuffer::checkFrameLocked(uint64_t position, uint64_t end,
                                               const FrameSyncRule& rule,
                                               FrameHeader& header) const {
    if (position >= end) {
        return FrameCheck::NeedMoreBytes;
    }
    // Only the bytes copied are ever looked at; the first few are cleared so that the
    // compiler can tell (a rule asking for no bytes at all would see zeros).
    uint8_t bytes[kMaxFramePeekBytes];
    std::memset(bytes, 0, 8);
    const uint64_t most = std::min<uint64_t>({end - position, rule.peekBytes, kMaxFramePeekBytes});
    uint64_t count = std::min<uint64_t>(most, 8);
    copyOutLocked(position, bytes, count);
    FrameCheck result = rule.check(bytes, count, header);
    if (result == FrameCheck::NeedMoreBytes && count < most) {
        copyOutLocked(position + count, bytes + count, most - count);
        count = most;
        result = rule.check(bytes, count, header);
    }
    if (result == FrameCheck::Frame && header.length == 0) {
        return FrameCheck::NotAFrame;
    }
    return result;
}

uint64_t StreamAudioBuffer::lastWholeFrameEndLocked(const FrameSyncRule& rule) const {
    // Enough of the newest bytes to hold several of the longest frames (Ogg pages run to
    // 64 KiB); the walk starts at a checked frame and then follows the frame lengths.
    constexpr uint64_t kWindow = 256 * 1024;
    const uint64_t total = total_.load(std::memory_order_relaxed);
    const uint64_t held = bytesWritten();
    uint64_t q = total - std::min(held, kWindow);
    bool synced = false;
    bool found = false;
    uint64_t lastEnd = total;
    // Frames too short for the rule are no frames to the walk either.
    auto check = [&](uint64_t at, FrameHeader& header) {
        const FrameCheck result = checkFrameLocked(at, total, rule, header);
        return result == FrameCheck::Frame && header.length <= rule.minLength
                   ? FrameCheck::NotAFrame
                   : result;
    };
    while (q < total) {
        FrameHeader header;
        const FrameCheck result = check(q, header);
        if (!synced) {
            // Looking for a frame start: a header, and the next frame's header right after
            // it where the format asks for that check.
            bool start = result == FrameCheck::Frame && q + header.length <= total;
            if (start && rule.verifyNextFrame) {
                FrameHeader next;
                start = check(q + header.length, next) == FrameCheck::Frame;
            }
            if (!start) {
                ++q;
                continue;
            }
            synced = true;
        } else if (result == FrameCheck::NotAFrame) {
            // Bytes that are no frame (a tag, junk): the frames may go on after them.
            synced = false;
            continue;
        } else if (result == FrameCheck::NeedMoreBytes || q + header.length > total) {
            // The header or the frame was cut off by the end of the stream.
            break;
        }
        q += header.length;
        lastEnd = q;
        found = true;
    }
    return found ? lastEnd : total;
}

std::shared_ptr<StreamAudioBuffer> StreamAudioBuffer::replaceWithLarger(uint64_t newCapacity) {
    auto next = std::make_shared<StreamAudioBuffer>(newCapacity);
    std::unique_lock lock(mutex_);
    if (successor_) {
        return successor_;
    }
    const uint64_t total = total_.load(std::memory_order_relaxed);
    const uint64_t keep = std::min(bytesWritten(), newCapacity);
    const uint64_t from = total - keep;
    // The new ring is not shared yet, so it can be filled without its lock.
    next->copyInUnshared(*this, from, keep);
    successor_ = next;
    successorShift_ = from;
    replaced_.store(true, std::memory_order_release);
    return next;
}

void StreamAudioBuffer::copyInUnshared(const StreamAudioBuffer& from, uint64_t position,
                                       uint64_t length) {
    from.copyOutLocked(position, data_, length);
    total_.store(length, std::memory_order_release);
    highest_.store(length, std::memory_order_release);
}

StreamAudioBuffer::Successor StreamAudioBuffer::successor() const {
    std::shared_lock lock(mutex_);
    return Successor{successor_, successorShift_};
}
