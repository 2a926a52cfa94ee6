#pragma once

#include <cstdint>
#include <memory>

#include "audio/FrameSyncRule.h"
#include "audio/ReaderStartMode.h"
#include "audio/StreamAudioBuffer.h"

// A frame found in the ring. All zero when none was found.
struct AudioFrameInfo {
    int64_t samples = 0;  // samples per frame
    int64_t length = 0;   // bytes
    int64_t offset = 0;   // stream position (ring total) of the frame's first byte
};

// One consumer's cursor over a StreamAudioBuffer (a listener session or the HLS segmenter);
// owned and used by one strand, so its own fields are not locked.
//
// read() copies bytes out of the ring into the caller's memory. Once the reader has been put
// on a frame start (syncToFrame), it follows the frame boundaries of everything it hands out
// (one header look per frame) and hands out whole frames only, so every read ends on a frame
// boundary. That gives it these guarantees:
//  - A reader that the writer laps (more than capacity minus hold-back behind the highest
//    edge the ring has had: a rewind lowers the live edge, not what it overwrote) skips to a
//    frame start near the live edge: it never splices the head of one frame onto another and
//    never hands out a byte whose slot was overwritten. The first lap is logged; lapCount()
//    counts them all. (A frame larger than the caller's buffer goes out in pieces; a reader
//    lapped inside such a frame first finishes it from the bytes the hold-back keeps in the
//    ring, unless those are gone too: more than a whole ring behind, it skips the rest.)
//  - Start positions never point at bytes that were not written.
//  - When a stream ends on the ring and the next one follows it (rewindToFrameSync at a
//    take-over), bytes at the start of the next stream that are no frame (an ID3 tag) are
//    skipped, not handed out; the reader goes on from the next stream's first frame.
//  - When the ring is replaced by a larger one (replaceWithLarger), the reader moves to the
//    new ring at the same stream byte.
// Searches for frames look only at bytes that were written and are still held, so their work
// is bounded by the readable bytes. Nothing on the read path allocates.
//
// A listener's send step: a = available(); when a exceeds its live margin, read() up to
// min(a - margin, its buffer's size) into a buffer of its own and write from there (cut at
// ICY points) while the source goes on writing; those bytes stay valid until the write
// completes. Since every read ends on a frame boundary, finishing the current frame before a
// switch means sending what that buffer still holds.
class StreamAudioBufferReader {
  public:
    // Hold-back of 0 picks the default, capacity / 16.
    StreamAudioBufferReader(std::shared_ptr<StreamAudioBuffer> buffer, ReaderStartMode startMode,
                            uint64_t holdBack = 0);
    virtual ~StreamAudioBufferReader();

    StreamAudioBufferReader(const StreamAudioBufferReader&) = delete;
    StreamAudioBufferReader& operator=(const StreamAudioBufferReader&) = delete;

    // Moves to the start position of a ReaderStartMode (any other value: the live edge),
    // never further back than the bytes written nor than capacity minus hold-back. When a
    // frame format is known (syncToFrame), the reader then looks for a frame start again.
    void seek(ReaderStartMode startMode);
    // How far behind the live edge a start mode starts on a ring holding `held` bytes.
    static uint64_t startDistance(ReaderStartMode startMode, uint64_t held);
    // The same for a new reader (default hold-back) on a full live ring of `capacity` bytes,
    // which may not start further back than the writer leaves it room.
    static uint64_t startDistanceOnFullRing(ReaderStartMode startMode, uint64_t capacity);

    // Puts the reader on a frame boundary: forward from its position for MPEG audio and ADTS
    // (on the second frame of the first checked pair for MPEG audio), back to the start of the
    // page holding it for Ogg. When no frame start is readable yet, read() returns nothing
    // until one is (giving up after 64 KiB without one, then passing bytes as they are).
    // Formats without frame sync leave the reader as it is.
    void syncToFrame(AudioFormat audioFormat, int32_t kbps);
    void syncToFrame(const FrameSyncRule* rule, int32_t kbps);

    // The first plausible frame at or after the position, without moving. For formats other
    // than ADTS and MPEG audio logs "Fetch not implemented for audio format" and finds none.
    AudioFrameInfo findFrame(AudioFormat audioFormat, int32_t kbps);
    AudioFrameInfo findFrame(const FrameSyncRule& rule, int32_t kbps);
    // Moves to a frame that findFrame reported.
    void moveToFrame(const AudioFrameInfo& frame);

    // Bytes readable from the position up to the live edge (at most the capacity).
    uint64_t available();
    // Copies up to maxLength bytes from the position into out and moves past them: whole
    // frames when frame-synced, else whatever is readable. Returns 0 when nothing is readable
    // (or while waiting for a frame start or for the rest of the next frame).
    uint64_t read(uint8_t* out, uint64_t maxLength);

    uint64_t capacity() const { return buffer_->capacity(); }
    uint64_t position() const { return position_; }
    // Length of the frame the last successful frame sync landed on.
    uint32_t frameLength() const { return frameLength_; }
    // Whether the reader knows where the next frame boundary is.
    bool frameSynced() const { return tracking_; }
    // The next frame start at or after the position (a stream position); meaningful only
    // while frameSynced(). Equal to position() when the reader stands on a frame start.
    uint64_t nextFrameBoundary() const { return nextBoundary_; }
    uint64_t lapCount() const { return lapCount_; }
    uint64_t holdBack() const { return holdBack_; }
    void setHoldBack(uint64_t holdBack);
    const std::shared_ptr<StreamAudioBuffer>& buffer() const { return buffer_; }

  private:
    struct ScanResult {
        bool found = false;
        uint64_t position = 0;  // the frame, or where a later scan has to resume
        FrameHeader header;
        FrameHeader next;
    };

    // Where the bytes this reader may read from its ring end; the second with the lock held.
    uint64_t liveEdge() const;
    uint64_t liveEdgeLocked() const;
    uint64_t maxLag() const;
    // The lowest position the reader may start from or stand on (at most the live edge).
    uint64_t lowestLocked(uint64_t live) const;
    static bool plausible(const FrameHeader& header, const FrameSyncRule& rule, int32_t kbps);
    ScanResult scanForwardLocked(uint64_t from, uint64_t live, const FrameSyncRule& rule,
                                 int32_t kbps) const;
    void alignLocked(uint64_t live);
    bool acquireLocked(uint64_t live);
    void reacquireLocked(uint64_t live);
    void resyncLocked(uint64_t live);
    uint64_t wholeFramesEndLocked(uint64_t live, uint64_t limit);
    void followSuccessor();

    std::shared_ptr<StreamAudioBuffer> buffer_;
    uint64_t position_ = 0;
    uint64_t holdBack_ = 0;
    uint32_t frameLength_ = 0;

    // Frame following, set up by syncToFrame.
    const FrameSyncRule* rule_ = nullptr;
    int32_t kbps_ = 0;
    bool tracking_ = false;  // nextBoundary_ is the next frame start at or after position_
    uint64_t nextBoundary_ = 0;
    bool awaiting_ = false;  // no frame start found yet: read() hands out nothing
    uint64_t scanFrom_ = 0;  // where the wait's search resumes
    uint64_t awaitStart_ = 0;
    bool landOnFirst_ = false;  // the wait ends on the first checked frame, not the second
    // A new stream starts at newStreamAt_ (a take-over) and the reader has not reached its
    // first frame yet: bytes there that are no frame are skipped, not handed out.
    bool newStreamPending_ = false;
    uint64_t newStreamAt_ = 0;
    uint64_t rescanFrom_ = 0;  // where the search for lost frame boundaries resumes

    uint64_t rewindsSeen_ = 0;  // the ring's rewind count when last looked at
    uint64_t lapCount_ = 0;
    bool lapLogged_ = false;
    bool giveUpLogged_ = false;
};
