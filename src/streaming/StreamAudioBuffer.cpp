/*
 * Keeps a ring of a stream's audio bytes. write() copies at the running total modulo the capacity
 * and then raises the total, and reads address bytes by absolute position. A ring built over a
 * caller's block is read-only. replaceWithLarger() copies the newest bytes into a bigger ring and
 * makes it the successor. From then on write() forwards there, and successor() reports that ring
 * with the shift between the two position scales.
 */
#include "streaming/StreamAudioBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>

#include "streaming/AudioFormat.h"
#include "streaming/AudioFrameSearch.h"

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

// The block is wrapped rather than copied, and storage_ stays empty, so the destructor does not
// free it. total_ = size makes the whole block count as written.
StreamAudioBuffer::StreamAudioBuffer(const uint8_t* data, uint64_t size)
    : capacity_(size), data_(const_cast<uint8_t*>(data)), total_(size) {
    // The block is only ever read: write() of a ring made this way must be overridden.
    if (capacity_ == 0 || data_ == nullptr) {
        throw std::invalid_argument("audio ring capacity must be positive");
    }
}

StreamAudioBuffer::~StreamAudioBuffer() = default;

uint64_t StreamAudioBuffer::bytesWritten() const {
    // For example, after 5000 bytes into a 4096-byte ring this returns 4096.
    return std::min(totalWritten(), capacity_);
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
            // The total is stored with release order only after the bytes are copied.
            total_.store(total + length, std::memory_order_release);
        }
    }
    // The forwarded write runs after this ring's lock is released, so the two ring locks are never
    // held together.
    if (forward) {
        forward->write(data, length);
    }
}

// The caller holds the lock. For example, with capacity 100, position 250 and length 80, this
// copies 50 bytes from offset 50 and then 30 from offset 0.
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

int32_t StreamAudioBuffer::probe(int32_t format, uint32_t* samplerate, uint32_t* inputSamplerate,
                                 uint32_t* kbps) const {
    std::span<const uint8_t> region;
    {
        std::shared_lock lock(mutex_);
        const uint64_t total = total_.load(std::memory_order_relaxed);
        // Up to the write position: the whole stream so far while the ring has not wrapped.
        region = {data_, total <= capacity_ ? total : total % capacity_};
    }
    return probeCodec(region, format, samplerate, inputSamplerate, kbps);
}

void StreamAudioBuffer::rewindToFrameSync(int32_t format) {
    if (format != AUDIO_FORMAT_AAC || loops()) {
        return;
    }
    std::unique_lock lock(mutex_);
    const uint64_t total = total_.load(std::memory_order_relaxed);
    // oldest is the first absolute position still held in the ring.
    const uint64_t oldest = total - std::min(total, capacity_);
    // Newest first; a sync word needs its second byte among the bytes written.
    for (uint64_t p = total; p-- > oldest;) {
        // Skips position total-1, because the byte after it has not been written.
        if (p + 1 >= total) {
            continue;
        }
        // Looks for 0xFF followed by a byte whose top four bits are set, the 12-bit ADTS sync.
        if (byteAtLocked(p) == 0xFF && (byteAtLocked(p + 1) & 0xF0) == 0xF0) {
            // Lowering the total drops the bytes from the sync word on, so the next write
            // overwrites them.
            total_.store(p, std::memory_order_release);
            lastRewind_ = p;
            rewinds_.fetch_add(1, std::memory_order_release);
            return;
        }
    }
}

std::shared_ptr<StreamAudioBuffer> StreamAudioBuffer::replaceWithLarger(uint64_t newCapacity) {
    // The new ring is allocated before the lock is taken. If a successor already exists, it is
    // returned and the new ring is discarded, so there is only ever one successor.
    auto next = std::make_shared<StreamAudioBuffer>(newCapacity);
    std::unique_lock lock(mutex_);
    if (successor_) {
        return successor_;
    }
    const uint64_t total = total_.load(std::memory_order_relaxed);
    // For example, with total 5000, capacity 4096 and newCapacity 8192, keep is 4096 and from is
    // 904. The successor's position 0 is position 904 here.
    const uint64_t keep = std::min({total, capacity_, newCapacity});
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
    // The caller must hold from's lock. The copied bytes restart at position 0 of this ring.
    from.copyOutLocked(position, data_, length);
    total_.store(length, std::memory_order_release);
}

StreamAudioBuffer::Successor StreamAudioBuffer::successor() const {
    std::shared_lock lock(mutex_);
    return Successor{successor_, successorShift_};
}
