#pragma once

#include <cstdint>

// Pacing of a listener whose source is a looping audio file. A live ring holds only what the
// encoder has sent, which the encoder sends at the stream rate; a file's ring always offers the
// whole file, so without a cap a listener would download it at line speed, round and round.
// The listener gets a start burst (what a live listener of its start point finds in a live
// mount's ring, so that a player starts as soon as on a live mount) and then the stream rate,
// measured from its first step so that timer slack does not add up.
class LoopPacer {
  public:
    // Starts over with a start burst of `burstBytes` (a new listener, or one that moved to
    // another source).
    void reset(uint64_t burstBytes) {
        burst_ = burstBytes;
        startNanos_ = -1;
        sent_ = 0;
    }
    // Bytes the listener may be sent at `nowNanos` (steady clock) at `kbps` kilobits a second.
    uint64_t allowance(int64_t nowNanos, int32_t kbps) {
        if (startNanos_ < 0) {
            startNanos_ = nowNanos;
        }
        const uint64_t bytesPerSecond = static_cast<uint64_t>(kbps > 8 ? kbps : 8) * 125;
        const uint64_t elapsedMs = static_cast<uint64_t>((nowNanos - startNanos_) / 1000000);
        const uint64_t allowed = burst_ + bytesPerSecond * elapsedMs / 1000;
        return allowed > sent_ ? allowed - sent_ : 0;
    }
    void sent(uint64_t bytes) { sent_ += bytes; }

  private:
    uint64_t burst_ = 0;
    int64_t startNanos_ = -1;
    uint64_t sent_ = 0;
};
