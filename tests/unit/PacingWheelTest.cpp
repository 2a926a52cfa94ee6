#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "streaming/PacingWheel.h"

namespace {

constexpr int64_t kGrid = 10'000'000;  // 10 ms

// Records its calls; an action may run inside the call.
class FakeEntry : public PacedEntry {
  public:
    FakeEntry(std::vector<std::pair<int, int64_t>>& log, int id) : log_(log), id_(id) {}
    ~FakeEntry() = default;
    void onPacingDue(int64_t tickNanos) override {
        log_.emplace_back(id_, tickNanos);
        if (action) {
            action(tickNanos);
        }
    }
    std::function<void(int64_t)> action;

  private:
    std::vector<std::pair<int, int64_t>>& log_;
    int id_;
};

using Log = std::vector<std::pair<int, int64_t>>;

}  // namespace

// Due times round up to the grid; ticks run in order and nothing runs early.
TEST(PacingWheel, RunsEachEntryAtTheFirstTickAtOrAfterItsDueTime) {
    Log log;
    PacingWheel wheel(kGrid, 1000 * kGrid);
    FakeEntry a(log, 1), b(log, 2), c(log, 3), d(log, 4);
    wheel.schedule(a, 1030 * kGrid + 1);  // tick 1031
    wheel.schedule(b, 1030 * kGrid);      // tick 1030
    wheel.schedule(c, 999 * kGrid);       // in the past: the next tick, 1001
    wheel.schedule(d, 1100 * kGrid - 5);  // tick 1100
    EXPECT_EQ(wheel.size(), 4u);

    wheel.advance(1030 * kGrid - 1);
    EXPECT_EQ(log, (Log{{3, 1001 * kGrid}}));
    wheel.advance(1031 * kGrid + 9);
    EXPECT_EQ(log, (Log{{3, 1001 * kGrid}, {2, 1030 * kGrid}, {1, 1031 * kGrid}}));
    EXPECT_FALSE(a.isScheduled());
    EXPECT_TRUE(d.isScheduled());
    EXPECT_EQ(wheel.size(), 1u);
    EXPECT_EQ(wheel.nextTickNanos(), 1032 * kGrid);
}

// An entry rescheduling itself from its call (even for a time already past) runs once per
// advance; beyond one turn of the wheel it waits for its own round.
TEST(PacingWheel, RescheduledEntriesRunOncePerAdvanceAndLaterRoundsWait) {
    Log log;
    PacingWheel wheel(kGrid, 0);
    FakeEntry pacer(log, 1), far(log, 2);
    pacer.action = [&](int64_t tick) { wheel.schedule(pacer, tick - kGrid); };
    wheel.schedule(pacer, kGrid);
    const int64_t farTick = static_cast<int64_t>(PacingWheel::kSlots) + 1;  // slot 1 again
    wheel.schedule(far, farTick * kGrid);

    wheel.advance(5 * kGrid);
    EXPECT_EQ(log, (Log{{1, kGrid}}));
    wheel.advance(6 * kGrid);
    EXPECT_EQ(log, (Log{{1, kGrid}, {1, 6 * kGrid}}));

    log.clear();
    pacer.action = nullptr;
    wheel.cancel(pacer);
    wheel.advance((farTick - 1) * kGrid);
    EXPECT_TRUE(log.empty()) << "the far entry shares a slot visited earlier";
    wheel.advance(farTick * kGrid);
    EXPECT_EQ(log, (Log{{2, farTick * kGrid}}));
    EXPECT_EQ(wheel.size(), 0u);
}

// What a call does to other entries of the same tick holds: a cancelled or destroyed entry
// does not run, a moved one runs at its new time.
TEST(PacingWheel, CallsMayCancelDestroyOrMoveOtherEntriesOfTheirTick) {
    Log log;
    PacingWheel wheel(kGrid, 0);
    FakeEntry first(log, 1), cancelled(log, 2), moved(log, 3);
    auto destroyed = std::make_optional<FakeEntry>(log, 4);
    for (PacedEntry* e :
         std::initializer_list<PacedEntry*>{&first, &cancelled, &moved, &*destroyed}) {
        wheel.schedule(*e, 3 * kGrid);
    }
    first.action = [&](int64_t) {
        wheel.cancel(cancelled);
        wheel.schedule(moved, 8 * kGrid);
        destroyed.reset();
    };
    wheel.advance(3 * kGrid);
    EXPECT_EQ(log, (Log{{1, 3 * kGrid}}));
    EXPECT_EQ(wheel.size(), 1u);
    wheel.advance(10 * kGrid);
    EXPECT_EQ(log, (Log{{1, 3 * kGrid}, {3, 8 * kGrid}}));
}

// After a stall longer than a turn of the wheel, every overdue entry runs in the next
// advance, once.
TEST(PacingWheel, AStallLongerThanOneTurnRunsEveryOverdueEntryOnce) {
    Log log;
    PacingWheel wheel(kGrid, 0);
    std::vector<std::unique_ptr<FakeEntry>> entries;
    for (int i = 0; i < 100; ++i) {
        entries.push_back(std::make_unique<FakeEntry>(log, i));
        wheel.schedule(*entries.back(), (i + 1) * kGrid);
    }
    wheel.advance(1000 * kGrid);
    EXPECT_EQ(log.size(), 100u);
    EXPECT_EQ(wheel.size(), 0u);
}

// Entries and the wheel may go in either order.
TEST(PacingWheel, EntriesAndWheelMayBeDestroyedInEitherOrder) {
    Log log;
    FakeEntry survivor(log, 1);
    {
        PacingWheel wheel(kGrid, 0);
        FakeEntry gone(log, 2);
        wheel.schedule(gone, kGrid);
        wheel.schedule(survivor, kGrid);
        EXPECT_EQ(wheel.size(), 2u);
    }
    EXPECT_FALSE(survivor.isScheduled());
    EXPECT_TRUE(log.empty());
}

// On a strand: the timer serves every entry and stops once the wheel is empty, so run()
// returns.
TEST(StrandPacingWheel, TicksWhileItHoldsEntriesThenStops) {
    boost::asio::io_context io;
    strand_t strand(io.get_executor());
    auto wheel = std::make_shared<StrandPacingWheel>(strand, std::chrono::milliseconds(1));
    Log log;
    FakeEntry a(log, 1), b(log, 2);
    int rounds = 0;
    a.action = [&](int64_t tick) {
        if (++rounds < 3) {
            wheel->schedule(a, tick + 2'000'000);
        }
    };
    boost::asio::post(strand, [&] {
        wheel->schedule(a, 0);
        wheel->schedule(b, 0);
    });
    io.run();
    EXPECT_EQ(rounds, 3);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_LT(log[0].second, log[3].second);
    EXPECT_FALSE(a.isScheduled());
}
