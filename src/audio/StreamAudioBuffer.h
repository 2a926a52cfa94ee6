#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "audio/AudioFrameSearch.h"
#include "audio/CodecKind.h"
#include "audio/FrameSyncRule.h"
#include "audio/WriterPreferringMutex.h"

// A mount's ring of encoded audio: one writer (the source) and any number of readers
// (listeners, the HLS segmenter), each through its own StreamAudioBufferReader.
//
// Positions are 64-bit totals of bytes written since the ring was made, never offsets modulo
// the capacity: the live edge is totalWritten(), the oldest byte still held is
// totalWritten() - bytesWritten(), and a position maps to the block at position % capacity.
// A reader therefore always knows how far behind the writer it is, and when it has been
// lapped.
//
// Readers copy bytes out of the ring under the shared lock into memory of their own; nothing
// hands out pointers into the ring. Bytes given to an asynchronous socket or file write thus
// stay unchanged until the write completes, however far the writer runs meanwhile, and no
// lock is held across I/O.
class StreamAudioBuffer {
  public:
    // Allocates the block (16-byte aligned, zero-filled) once; it never grows.
    explicit StreamAudioBuffer(uint64_t capacity);
    virtual ~StreamAudioBuffer();

    StreamAudioBuffer(const StreamAudioBuffer&) = delete;
    StreamAudioBuffer& operator=(const StreamAudioBuffer&) = delete;

    // Appends bytes under the exclusive lock, in at most two copies; a write longer than the
    // ring leaves its last capacity() bytes. Never waits for readers beyond the lock. On a
    // ring that has been replaced (replaceWithLarger) the bytes go to the successor.
    virtual void write(const uint8_t* data, uint64_t length);
    virtual uint64_t capacity() const { return capacity_; }
    // Whether the content repeats endlessly (a looping audio file): every position then has a
    // whole capacity of bytes ahead of it and no reader is ever lapped.
    virtual bool loops() const { return false; }

    // Live edge: bytes ever written. Readable without the lock (a consistent copy of ring
    // bytes needs the shared lock, see copyOutLocked).
    uint64_t totalWritten() const { return total_.load(std::memory_order_acquire); }
    // The highest the live edge has ever been. A rewind moves the live edge back but leaves
    // the slots behind the old edge holding the abandoned bytes, so the oldest position whose
    // slot still holds its own byte is highestWritten() - capacity(). Rewinds never lower it.
    uint64_t highestWritten() const { return highest_.load(std::memory_order_acquire); }
    // The oldest position still held: 0 until the ring has wrapped.
    uint64_t oldestHeld() const;
    // Offset in the block where the next byte lands.
    uint64_t writePosition() const { return totalWritten() % capacity_; }
    // Bytes the ring holds, from oldestHeld() up to the live edge: the total, saturating at
    // the capacity once it has wrapped, less what rewinds gave up since.
    uint64_t bytesWritten() const;

    // Shared for readers, exclusive for the writer; a waiting writer goes before new readers.
    // Take it alone: never together with the source map's, the registry's or a session's
    // lock, and never twice on one thread. The ring's and the readers' own operations take it
    // themselves, so do not call them while holding it.
    WriterPreferringMutex& mutex() const { return mutex_; }

    // With the lock held (shared or exclusive): copies [position, position + length), which
    // must lie within the bytes the ring holds (oldest .. live edge).
    void copyOutLocked(uint64_t position, uint8_t* out, uint64_t length) const;
    // With the lock held: how the rule judges the bytes at position of a stream that ends at
    // end (NeedMoreBytes at or past it); a header of length 0 is no frame. It copies a few
    // bytes first, since most positions are rejected by them, and more only when the rule
    // asks. The ring's and its readers' frame searches all look through this.
    FrameCheck checkFrameLocked(uint64_t position, uint64_t end, const FrameSyncRule& rule,
                                FrameHeader& header) const;

    // Names the codec of the stream from the bytes at the start of the block (probeCodec):
    // Uninitialized while fewer than 800 bytes are there. Only the ring's writer calls it, so
    // the bytes cannot change while they are parsed without the lock.
    CodecProbe probe(AudioFormat format) const;

    // Ends the stream written so far on a whole frame, before a new source appends its own
    // (a take-over, or a source that left listeners waiting on the ring): moves the live edge
    // back to the end of the last whole frame (MPEG audio, ADTS) or page (Ogg) among the
    // newest bytes, so a frame the departing encoder left unfinished, and bytes after its last
    // frame, are overwritten by the next stream instead of being spliced onto it. Other
    // formats, a looping ring and a stream whose tail holds no frames stay as they are; the
    // edge never ends up more than a sixteenth of the ring behind highestWritten(). Readers that
    // were past the new edge are pulled back to it on their next read, and skip what is not a frame
    // at the start of the next stream (an ID3 tag) instead of passing it on.
    void rewindToFrameSync(AudioFormat format);
    void rewindToFrameSync(const FrameSyncRule* rule);
    // How many times a stream was ended here (whether or not the edge moved), and (with the
    // lock held) where the last one left the live edge: where the next stream starts. Readers
    // compare the count to notice it.
    uint64_t rewindCount() const { return rewinds_.load(std::memory_order_acquire); }
    uint64_t lastRewindLocked() const { return lastRewind_; }

    // A source that learns it needs a larger ring (Ogg FLAC) calls this once: it makes the new
    // ring, copies the bytes this one holds into it in stream order, and links this ring to
    // it. Readers of this ring move to the new one by themselves on their next read, at the
    // same stream byte, so no listener is left on a ring that no longer grows. Later writes
    // to this ring go to the new one.
    std::shared_ptr<StreamAudioBuffer> replaceWithLarger(uint64_t newCapacity);

    // The ring that replaced this one, and the shift between their positions: stream byte p of
    // this ring is byte p - shift of the successor (positions below shift exist only here).
    struct Successor {
        std::shared_ptr<StreamAudioBuffer> buffer;
        uint64_t shift = 0;
    };
    Successor successor() const;
    // The same shift with the lock held (0 while there is no successor).
    uint64_t successorShiftLocked() const { return successorShift_; }
    // Cheap check, without the lock, whether successor() has anything to say.
    bool replaced() const { return replaced_.load(std::memory_order_acquire); }

  protected:
    // A ring over memory that someone else owns and keeps alive, already full: size bytes
    // written.
    StreamAudioBuffer(const uint8_t* data, uint64_t size);

  private:
    // Fills a ring nobody else can see yet with bytes of another (whose lock the caller holds).
    void copyInUnshared(const StreamAudioBuffer& from, uint64_t position, uint64_t length);
    // With the lock held: where the last whole frame among the newest bytes ends (the live
    // edge when the stream ends on a whole frame or holds no frames there).
    uint64_t lastWholeFrameEndLocked(const FrameSyncRule& rule) const;

    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };

    const uint64_t capacity_;
    std::unique_ptr<uint8_t, FreeDeleter> storage_;
    uint8_t* data_;
    std::atomic<uint64_t> total_{0};
    std::atomic<uint64_t> highest_{0};
    mutable WriterPreferringMutex mutex_;
    // Set once under the exclusive lock by replaceWithLarger.
    std::shared_ptr<StreamAudioBuffer> successor_;
    uint64_t successorShift_ = 0;
    std::atomic<bool> replaced_{false};
    std::atomic<uint64_t> rewinds_{0};
    uint64_t lastRewind_ = 0;
};
