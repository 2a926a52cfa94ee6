/*
 * Implements a 64-slot timing wheel whose slots head intrusive circular lists, and a strand-bound
 * wrapper driving it with one steady timer. schedule rounds a due time up to a tick and links the
 * entry into that tick's slot; advance walks the ticks up to now, running due entries and
 * relinking later-round ones.
 */
#include "streaming/PacingWheel.h"

#include <algorithm>

#include "foundation/Clock.h"

namespace asio = boost::asio;

PacedEntry::~PacedEntry() {
    if (wheel_ != nullptr) {
        wheel_->cancel(*this);
    }
}

PacingWheel::Sentinel::Sentinel() {
    // An empty circular list points at itself.
    static_cast<PacedEntry*>(this)->prev_ = this;
    static_cast<PacedEntry*>(this)->next_ = this;
}

// horizon_ starts at the current tick, rounded down, so nothing runs before the next tick.
PacingWheel::PacingWheel(int64_t gridNanos, int64_t nowNanos)
    : grid_(gridNanos), horizon_(nowNanos / gridNanos) {}

PacingWheel::~PacingWheel() {
    for (auto& slot : slots_) {
        while (slot.next_ != &slot) {
            PacedEntry* entry = slot.next_;
            unlink(*entry);
            // Clearing wheel_ keeps the entry's destructor from cancelling on a destroyed wheel.
            entry->wheel_ = nullptr;
        }
    }
}

void PacingWheel::unlink(PacedEntry& entry) {
    entry.prev_->next_ = entry.next_;
    entry.next_->prev_ = entry.prev_;
    entry.prev_ = nullptr;
    entry.next_ = nullptr;
}

void PacingWheel::linkBefore(PacedEntry& anchor, PacedEntry& entry) {
    entry.prev_ = anchor.prev_;
    entry.next_ = &anchor;
    anchor.prev_->next_ = &entry;
    anchor.prev_ = &entry;
}

void PacingWheel::schedule(PacedEntry& entry, int64_t dueNanos) {
    if (entry.wheel_ != nullptr) {
        entry.wheel_->cancel(entry);
    }
    // The due time rounds up to a tick: with a 10 ms grid, 25 ms gives tick 3. It is then clamped
    // past horizon_, so a past due time runs at the next tick.
    const int64_t dueTick = dueNanos <= 0 ? 0 : (dueNanos + grid_ - 1) / grid_;
    entry.tick_ = std::max(dueTick, horizon_ + 1);
    entry.wheel_ = this;
    linkBefore(slots_[static_cast<std::size_t>(entry.tick_) % kSlots], entry);
    ++size_;
}

void PacingWheel::cancel(PacedEntry& entry) {
    if (entry.wheel_ != this) {
        return;
    }
    unlink(entry);
    entry.wheel_ = nullptr;
    --size_;
}

void PacingWheel::advance(int64_t nowNanos) {
    const int64_t last = horizon_;
    const int64_t target = nowNanos / grid_;
    if (target <= last) {
        return;
    }
    // Entries scheduled while the ticks run go past the target: none runs twice here.
    horizon_ = target;
    // After a stall longer than the wheel, only the last kSlots ticks are walked: with last 10 and
    // target 1000, ticks 937 to 1000 are walked, each slot once.
    const int64_t first = std::max(last + 1, target - static_cast<int64_t>(kSlots) + 1);
    for (int64_t tick = first; tick <= target && size_ > 0; ++tick) {
        Sentinel& slot = slots_[static_cast<std::size_t>(tick) % kSlots];
        if (slot.next_ == &slot) {
            continue;
        }
        // The slot's entries move to a list of their own, so that what the calls schedule
        // or cancel (themselves or others, in this slot or not) never disturbs the walk.
        Sentinel pending;
        pending.next_ = slot.next_;
        pending.prev_ = slot.prev_;
        pending.next_->prev_ = &pending;
        pending.prev_->next_ = &pending;
        slot.next_ = &slot;
        slot.prev_ = &slot;
        while (pending.next_ != &pending) {
            PacedEntry& entry = *pending.next_;
            unlink(entry);
            if (entry.tick_ > tick) {
                // A later round of the wheel.
                linkBefore(slot, entry);
                continue;
            }
            entry.wheel_ = nullptr;
            --size_;
            // The entry is unlinked and unmarked before its call, so it may reschedule itself;
            // since horizon_ already equals target, the new tick falls after this advance.
            entry.onPacingDue(tick * grid_);
        }
    }
}

StrandPacingWheel::StrandPacingWheel(const strand_t& strand, std::chrono::nanoseconds grid)
    : strand_(strand), timer_(strand_), wheel_(grid.count(), steadyNowNanos()) {}

void StrandPacingWheel::schedule(PacedEntry& entry, int64_t dueNanos) {
    wheel_.schedule(entry, dueNanos);
    if (!armed_) {
        arm();
    }
}

void StrandPacingWheel::arm() {
    armed_ = true;
    timer_.expires_at(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wheel_.nextTickNanos())));
    timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec) { self->onTick(ec); });
}

void StrandPacingWheel::onTick(const boost::system::error_code& ec) {
    // armed_ is cleared first so that an entry scheduling during advance re-arms the timer; the
    // later check keeps the timer from being armed twice. A wait ending with an error code (such
    // as a cancel) stops the ticking.
    armed_ = false;
    if (ec) {
        return;
    }
    wheel_.advance(steadyNowNanos());
    if (wheel_.size() > 0 && !armed_) {
        arm();
    }
}
