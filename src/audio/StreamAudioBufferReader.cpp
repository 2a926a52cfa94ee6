#include "audio/StreamAudioBufferReader.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "audio/AudioFormat.h"
#include "audio/AudioFrameSearch.h"
#include "logger/Logger.h"

namespace {

// A reader waiting for its first frame start gives up after this many bytes without one (an
// Ogg page, the longest frame the ring knows, is at most 65307 bytes).
constexpr uint64_t kGiveUpBytes = 65536;
constexpr uint64_t kLiveStartBytes = 1024;

}  // namespace

StreamAudioBufferReader::StreamAudioBufferReader(std::shared_ptr<StreamAudioBuffer> buffer,
                                                 ReaderStartMode startMode, uint64_t holdBack)
    : buffer_(std::move(buffer)) {
    setHoldBack(holdBack);
    seek(startMode);
}

StreamAudioBufferReader::~StreamAudioBufferReader() = default;

void StreamAudioBufferReader::setHoldBack(uint64_t holdBack) {
    holdBack_ = holdBack == 0 ? buffer_->capacity() / 16 : holdBack;
}

uint64_t StreamAudioBufferReader::liveEdge() const {
    // A looping ring always has a whole round of bytes ahead of the reader.
    if (buffer_->loops()) {
        return position_ + buffer_->capacity();
    }
    // A replaced ring goes on in its successor from the shift on, and the successor may have
    // given up bytes there since (a rewind): bytes from the shift on are read there.
    const uint64_t total = buffer_->totalWritten();
    return buffer_->replaced() ? std::min(total, buffer_->successor().shift) : total;
}

uint64_t StreamAudioBufferReader::liveEdgeLocked() const {
    if (buffer_->loops()) {
        return position_ + buffer_->capacity();
    }
    const uint64_t total = buffer_->totalWritten();
    return buffer_->replaced() ? std::min(total, buffer_->successorShiftLocked()) : total;
}

uint64_t StreamAudioBufferReader::maxLag() const {
    const uint64_t c = buffer_->capacity();
    return holdBack_ < c ? c - holdBack_ : 1;
}

uint64_t StreamAudioBufferReader::lowestLocked(uint64_t live) const {
    // Measured from the highest edge there has been, not from the live edge: behind an edge a
    // rewind moved back, the slots of the oldest positions already hold the abandoned bytes.
    const uint64_t highest = buffer_->highestWritten();
    const uint64_t lag = maxLag();
    return std::min(highest > lag ? highest - lag : 0, live);
}

bool StreamAudioBufferReader::plausible(const FrameHeader& header, const FrameSyncRule& rule,
                                        int32_t kbps) {
    if (header.length <= rule.minLength) {
        return false;
    }
    return !rule.boundedByBitrate || header.length < frameLengthBound(kbps);
}

void StreamAudioBufferReader::followSuccessor() {
    while (buffer_->replaced()) {
        StreamAudioBuffer::Successor next = buffer_->successor();
        if (!next.buffer || position_ < next.shift) {
            // Bytes before the shift exist only in the old ring; read them there first.
            return;
        }
        const uint64_t shift = next.shift;
        buffer_ = std::move(next.buffer);
        position_ -= shift;
        if (nextBoundary_ >= shift) {
            nextBoundary_ -= shift;
        } else {
            tracking_ = false;
        }
        scanFrom_ = scanFrom_ >= shift ? scanFrom_ - shift : 0;
        awaitStart_ = awaitStart_ >= shift ? awaitStart_ - shift : 0;
        rescanFrom_ = rescanFrom_ >= shift ? rescanFrom_ - shift : 0;
        newStreamAt_ = newStreamAt_ >= shift ? newStreamAt_ - shift : 0;
        // The successor's rewinds all came after the reader last looked (it starts with none):
        // the next read applies the last one.
        rewindsSeen_ = 0;
    }
}

uint64_t StreamAudioBufferReader::startDistance(ReaderStartMode startMode, uint64_t held) {
    switch (startMode) {
        case ReaderStartMode::Live:
            return std::min(kLiveStartBytes, held);
        case ReaderStartMode::Low:
            return held / 8;
        case ReaderStartMode::Medium:
            // Two thirds of a full ring; of the bytes held while the ring fills up.
            return held - held / 3;
        case ReaderStartMode::High:
            // One byte after the oldest byte.
            return held > 0 ? held - 1 : 0;
        default:
            return 0;
    }
}

uint64_t StreamAudioBufferReader::startDistanceOnFullRing(ReaderStartMode startMode,
                                                          uint64_t capacity) {
    const uint64_t holdBack = capacity / 16;
    const uint64_t maxLag = holdBack < capacity ? capacity - holdBack : 1;
    return std::min(startDistance(startMode, capacity), maxLag);
}

void StreamAudioBufferReader::seek(ReaderStartMode startMode) {
    followSuccessor();
    std::shared_lock lock(buffer_->mutex());
    rewindsSeen_ = buffer_->rewindCount();
    const uint64_t live = buffer_->loops() ? buffer_->totalWritten() : liveEdgeLocked();
    const uint64_t held = std::min(live, buffer_->capacity());
    const uint64_t behind = startDistance(startMode, held);
    position_ = buffer_->loops() ? live - behind : std::max(live - behind, lowestLocked(live));
    tracking_ = false;
    awaiting_ = false;
    if (rule_) {
        alignLocked(live);
    }
}

void StreamAudioBufferReader::syncToFrame(AudioFormat audioFormat, int32_t kbps) {
    syncToFrame(frameSyncRuleFor(audioFormat), kbps);
}

void StreamAudioBufferReader::syncToFrame(const FrameSyncRule* rule, int32_t kbps) {
    followSuccessor();
    rule_ = rule;
    kbps_ = kbps;
    tracking_ = false;
    awaiting_ = false;
    if (!rule_) {
        return;
    }
    std::shared_lock lock(buffer_->mutex());
    alignLocked(liveEdgeLocked());
}

StreamAudioBufferReader::ScanResult StreamAudioBufferReader::scanForwardLocked(
    uint64_t from, uint64_t live, const FrameSyncRule& rule, int32_t kbps) const {
    ScanResult result;
    for (uint64_t q = from; q < live; ++q) {
        FrameHeader header;
        const FrameCheck check = buffer_->checkFrameLocked(q, live, rule, header);
        if (check == FrameCheck::NeedMoreBytes) {
            result.position = q;
            return result;
        }
        if (check == FrameCheck::NotAFrame || !plausible(header, rule, kbps)) {
            continue;
        }
        if (rule.verifyNextFrame) {
            FrameHeader next;
            const FrameCheck second =
                buffer_->checkFrameLocked(q + header.length, live, rule, next);
            if (second == FrameCheck::NeedMoreBytes) {
                result.position = q;
                return result;
            }
            if (second == FrameCheck::NotAFrame || !plausible(next, rule, kbps) ||
                next.stream != header.stream) {
                continue;
            }
            result.next = next;
        }
        result.found = true;
        result.position = q;
        result.header = header;
        return result;
    }
    result.position = live;
    return result;
}

void StreamAudioBufferReader::alignLocked(uint64_t live) {
    tracking_ = false;
    awaiting_ = false;
    landOnFirst_ = false;
    position_ = std::min(position_, live);
    if (rule_->syncBackward) {
        const uint64_t held = std::min(live, buffer_->capacity());
        const uint64_t lowest =
            buffer_->loops() ? live - std::min(held, maxLag()) : lowestLocked(live);
        for (uint64_t q = position_ + 1; q-- > lowest;) {
            FrameHeader header;
            if (buffer_->checkFrameLocked(q, live, *rule_, header) == FrameCheck::Frame &&
                plausible(header, *rule_, kbps_)) {
                position_ = q;
                nextBoundary_ = q;
                frameLength_ = header.length;
                tracking_ = true;
                return;
            }
        }
    }
    awaiting_ = true;
    scanFrom_ = position_;
    awaitStart_ = position_;
    acquireLocked(live);
}

bool StreamAudioBufferReader::acquireLocked(uint64_t live) {
    const ScanResult scan = scanForwardLocked(std::max(scanFrom_, position_), live, *rule_, kbps_);
    if (scan.found) {
        uint64_t start = scan.position;
        frameLength_ = scan.header.length;
        if (rule_->syncLandsOnSecond && rule_->verifyNextFrame && !landOnFirst_) {
            start += scan.header.length;
            frameLength_ = scan.next.length;
        }
        position_ = start;
        nextBoundary_ = start;
        tracking_ = true;
        awaiting_ = false;
        if (landOnFirst_) {
            newStreamPending_ = false;
            landOnFirst_ = false;
        }
        return true;
    }
    // Bytes before the resume point cannot start a frame: they are never handed out.
    scanFrom_ = scan.position;
    position_ = scan.position;
    if (scanFrom_ - awaitStart_ > kGiveUpBytes) {
        if (!giveUpLogged_) {
            LOG(LogLevel::Warning,
                "No audio frame found in {} bytes; passing the stream on unaligned",
                scanFrom_ - awaitStart_);
            giveUpLogged_ = true;
        }
        awaiting_ = false;
        rule_ = nullptr;
        return true;
    }
    return false;
}

void StreamAudioBufferReader::reacquireLocked(uint64_t live) {
    const ScanResult scan =
        scanForwardLocked(std::max(rescanFrom_, position_), live, *rule_, kbps_);
    if (scan.found) {
        nextBoundary_ = scan.position;
        tracking_ = true;
    } else {
        rescanFrom_ = scan.position;
    }
}

void StreamAudioBufferReader::resyncLocked(uint64_t live) {
    ++lapCount_;
    if (!lapLogged_) {
        LOG(LogLevel::Warning,
            "Audio reader fell {} bytes behind a {}-byte ring; skipping to the live edge",
            live - position_, buffer_->capacity());
        lapLogged_ = true;
    }
    const uint64_t held = std::min(live, buffer_->capacity());
    const uint64_t behind = std::min(held / 8, maxLag());
    position_ = std::max(live - behind, lowestLocked(live));
    tracking_ = false;
    awaiting_ = false;
    landOnFirst_ = false;
    if (rule_) {
        awaiting_ = true;
        scanFrom_ = position_;
        awaitStart_ = position_;
    }
}

uint64_t StreamAudioBufferReader::available() {
    followSuccessor();
    const uint64_t live = liveEdge();
    return position_ >= live ? 0 : std::min(live - position_, buffer_->capacity());
}

uint64_t StreamAudioBufferReader::read(uint8_t* out, uint64_t maxLength) {
    if (maxLength == 0) {
        return 0;
    }
    followSuccessor();
    std::shared_lock lock(buffer_->mutex());
    const uint64_t live = liveEdgeLocked();
    const uint64_t capacity = buffer_->capacity();

    if (const uint64_t rewinds = buffer_->rewindCount(); rewinds != rewindsSeen_) {
        // The live edge moved back (a new source rewound to a frame sync): the new source's
        // bytes start there, so a reader past it goes back to it, and frame boundaries past
        // it are no longer known.
        rewindsSeen_ = rewinds;
        const uint64_t edge = buffer_->lastRewindLocked();
        position_ = std::min(position_, edge);
        scanFrom_ = std::min(scanFrom_, edge);
        newStreamAt_ = newStreamPending_ ? std::min(newStreamAt_, edge) : edge;
        newStreamPending_ = true;
        if (tracking_ && nextBoundary_ > edge) {
            tracking_ = false;
            rescanFrom_ = position_;
        }
    }

    bool finishing = false;
    // Laps are judged against the highest edge there has been: after a rewind the live edge
    // is lower, but the slots behind the old edge were overwritten all the same.
    const uint64_t highest = buffer_->highestWritten();
    if (!buffer_->loops() && highest - position_ > maxLag()) {
        // Lapped. Finish the frame we are in while its bytes are still held, then skip.
        if (tracking_ && position_ < nextBoundary_ && nextBoundary_ <= live &&
            highest - position_ <= capacity) {
            finishing = true;
        } else {
            resyncLocked(live);
        }
    }
    if (awaiting_ && !acquireLocked(live)) {
        return 0;
    }
    if (rule_ && !tracking_ && !awaiting_ && !finishing) {
        reacquireLocked(live);
    }

    const uint64_t limit = position_ + std::min(maxLength, live - position_);
    uint64_t end = limit;
    if (finishing) {
        end = std::min(limit, nextBoundary_);
    } else if (tracking_) {
        end = wholeFramesEndLocked(live, limit);
        if (end == position_ && awaiting_) {
            // Bytes to skip stood right at the position: go on from the frame after them.
            if (!acquireLocked(live)) {
                return 0;
            }
            const uint64_t to = position_ + std::min(maxLength, live - position_);
            end = tracking_ ? wholeFramesEndLocked(live, to) : to;
        }
    }
    const uint64_t count = end - position_;
    buffer_->copyOutLocked(position_, out, count);
    position_ = end;
    return count;
}

uint64_t StreamAudioBufferReader::wholeFramesEndLocked(uint64_t live, uint64_t limit) {
    uint64_t end = position_;
    if (nextBoundary_ > position_) {
        // The rest of a frame that was larger than the caller's buffer.
        if (nextBoundary_ > limit) {
            return limit;
        }
        end = nextBoundary_;
    }
    while (true) {
        FrameHeader header;
        const FrameCheck check = buffer_->checkFrameLocked(nextBoundary_, live, *rule_, header);
        if (check == FrameCheck::NeedMoreBytes) {
            break;
        }
        if (check == FrameCheck::NotAFrame && newStreamPending_ && nextBoundary_ >= newStreamAt_) {
            // The next stream does not start with a frame (ffmpeg's ID3 tag): hand out the
            // frames before it, never these bytes, and skip to its first checked frame (for
            // Ogg, its header pages).
            tracking_ = false;
            awaiting_ = true;
            landOnFirst_ = true;
            scanFrom_ = nextBoundary_;
            awaitStart_ = nextBoundary_;
            return end;
        }
        if (check == FrameCheck::NotAFrame) {
            // The stream is not what it was (junk, a tag): hand the bytes on as they are and
            // look for frames again.
            tracking_ = false;
            rescanFrom_ = nextBoundary_ + 1;
            return limit;
        }
        const uint64_t frameEnd = nextBoundary_ + header.length;
        if (newStreamPending_ && nextBoundary_ >= newStreamAt_) {
            // The next stream started with a frame.
            newStreamPending_ = false;
        }
        if (frameEnd <= limit) {
            nextBoundary_ = frameEnd;
            end = frameEnd;
            continue;
        }
        if (end == position_ && frameEnd <= live) {
            // A complete frame larger than the caller's buffer: hand it out in pieces.
            nextBoundary_ = frameEnd;
            return limit;
        }
        break;
    }
    return end;
}

AudioFrameInfo StreamAudioBufferReader::findFrame(AudioFormat audioFormat, int32_t kbps) {
    if (audioFormat != AudioFormat::AAC && audioFormat != AudioFormat::MPEG) {
        LOG(LogLevel::Error, "Fetch not implemented for audio format");
        return {};
    }
    const FrameSyncRule* rule = frameSyncRuleFor(audioFormat);
    if (!rule) {
        return {};
    }
    return findFrame(*rule, kbps);
}

AudioFrameInfo StreamAudioBufferReader::findFrame(const FrameSyncRule& rule, int32_t kbps) {
    followSuccessor();
    std::shared_lock lock(buffer_->mutex());
    const uint64_t live = liveEdgeLocked();
    const uint64_t from = std::max(position_, buffer_->oldestHeld());
    // A boundary this reader already follows is better than a search.
    if (tracking_ && rule_ == &rule && nextBoundary_ >= from) {
        FrameHeader header;
        if (buffer_->checkFrameLocked(nextBoundary_, live, rule, header) == FrameCheck::Frame &&
            nextBoundary_ + header.length <= live) {
            return AudioFrameInfo{header.samples, header.length,
                                  static_cast<int64_t>(nextBoundary_)};
        }
    }
    const ScanResult scan = scanForwardLocked(from, live, rule, kbps);
    if (!scan.found) {
        return {};
    }
    return AudioFrameInfo{scan.header.samples, scan.header.length,
                          static_cast<int64_t>(scan.position)};
}

void StreamAudioBufferReader::moveToFrame(const AudioFrameInfo& frame) {
    position_ = static_cast<uint64_t>(frame.offset);
    awaiting_ = false;
    tracking_ = rule_ != nullptr;
    nextBoundary_ = position_;
}
