#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "foundation/AsioTypes.h"

class PacingWheel;

// A member of a pacing wheel: something that wants a call once a due time has come. Its links
// live in the object itself, so scheduling allocates nothing; it unlinks itself when destroyed.
class PacedEntry {
  public:
    PacedEntry() = default;
    PacedEntry(const PacedEntry&) = delete;
    PacedEntry& operator=(const PacedEntry&) = delete;

    // Runs in the wheel's tick once the due time has come. The entry is no longer linked and
    // may schedule itself again. `tickNanos`: the grid time of that tick.
    virtual void onPacingDue(int64_t tickNanos) = 0;

    bool isScheduled() const { return wheel_ != nullptr; }

  protected:
    ~PacedEntry();

  private:
    friend class PacingWheel;
    PacedEntry* prev_ = nullptr;
    PacedEntry* next_ = nullptr;
    PacingWheel* wheel_ = nullptr;
    int64_t tick_ = 0;
};

// Due times of many entries on a grid of ticks (a timing wheel): scheduling, cancelling and
// running one entry are constant-time, and one timer per wheel serves every entry.
//
// Invariants: an entry is linked into at most one wheel, in the slot of its tick modulo the slot
// count (entries of a later round of the wheel share slots and wait there); an entry runs at
// the first tick at or after its due time, and never in the tick that schedules it, so one
// advance runs each entry at most once. Single-threaded: every call on one thread or strand.
class PacingWheel {
  public:
    static constexpr std::size_t kSlots = 64;

    PacingWheel(int64_t gridNanos, int64_t nowNanos);
    PacingWheel(const PacingWheel&) = delete;
    PacingWheel& operator=(const PacingWheel&) = delete;
    // Lets go of the entries still linked (they are not called).
    ~PacingWheel();

    // Links `entry` (moving it when it is already linked, also from another wheel) for the
    // first tick at or after `dueNanos` that is later than every tick already run or running.
    void schedule(PacedEntry& entry, int64_t dueNanos);
    void cancel(PacedEntry& entry);
    // Runs the ticks up to `nowNanos` in order, each entry due in them once. After a long
    // stall every slot is visited once, so all overdue entries run in this one call.
    void advance(int64_t nowNanos);

    std::size_t size() const { return size_; }
    // The grid time of the next tick to run.
    int64_t nextTickNanos() const { return (horizon_ + 1) * grid_; }

  private:
    struct Sentinel : PacedEntry {
        Sentinel();
        void onPacingDue(int64_t) override {}
    };
    static void unlink(PacedEntry& entry);
    static void linkBefore(PacedEntry& anchor, PacedEntry& entry);

    const int64_t grid_;
    // The last tick run, or while an advance runs, the tick it runs up to.
    int64_t horizon_;
    std::size_t size_ = 0;
    std::array<Sentinel, kSlots> slots_;
};

// A pacing wheel ticking on a strand: one steady timer for all of its entries, armed only
// while the wheel holds any. Every call and every entry's call runs on that strand.
class StrandPacingWheel : public std::enable_shared_from_this<StrandPacingWheel> {
  public:
    StrandPacingWheel(const strand_t& strand, std::chrono::nanoseconds grid);

    void schedule(PacedEntry& entry, int64_t dueNanos);
    void cancel(PacedEntry& entry) { wheel_.cancel(entry); }
    strand_t& strand() { return strand_; }

  private:
    void arm();
    void onTick(const boost::system::error_code& ec);

    strand_t strand_;
    boost::asio::steady_timer timer_;
    PacingWheel wheel_;
    bool armed_ = false;
};
