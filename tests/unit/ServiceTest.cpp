#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "program/Service.h"

namespace {

// A service whose server routine is played by the test: it ends either through the stop
// control or on its own, whichever comes first, the way the program's service does.
class RacingService : public Service {
  public:
    RacingService()
        : Service("test", {.canStop = true, .canShutdown = true, .canPauseContinue = false}, 0,
                  nullptr) {
        instance_ = this;
        setState(SERVICE_RUNNING);
    }

    static void control(uint32_t code) { serviceCtrlHandler(code); }

    // The server routine ended without a stop control (a bad configuration, say).
    void routineEnded() {
        if (!ending_.exchange(true)) {
            setStateStopped(1);
        }
    }

    int stopCalls() const { return stopCalls_.load(); }

  protected:
    void onStop() override {
        ++stopCalls_;
        if (ending_.exchange(true)) {
            return;
        }
        setStateStopped(0);
    }

  private:
    std::atomic<bool> ending_{false};
    std::atomic<int> stopCalls_{0};
};

}  // namespace

TEST(Service, StopControlAfterTheRoutineEndedLeavesTheServiceStopped) {
    RacingService service;
    service.routineEnded();
    RacingService::control(SERVICE_CONTROL_STOP);
    RacingService::control(SERVICE_CONTROL_SHUTDOWN);
    EXPECT_EQ(service.currentStatus().currentState, SERVICE_STOPPED);
    EXPECT_EQ(service.currentStatus().win32ExitCode, 1u);
    EXPECT_EQ(service.stopCalls(), 0);
}

TEST(Service, StopControlMovesThroughStopPendingToStopped) {
    RacingService service;
    RacingService::control(SERVICE_CONTROL_STOP);
    EXPECT_EQ(service.currentStatus().currentState, SERVICE_STOPPED);
    EXPECT_EQ(service.currentStatus().win32ExitCode, 0u);
    EXPECT_EQ(service.stopCalls(), 1);
    // Pause is not accepted: nothing changes, nothing is called.
    RacingService::control(SERVICE_CONTROL_PAUSE);
    EXPECT_EQ(service.currentStatus().currentState, SERVICE_STOPPED);
}

// A stop control racing the routine's own end: whichever wins, the service ends up stopped.
// Were the "already stopped?" test and the move to stop-pending two steps, an end landing
// between them would be overwritten by stop-pending and nobody would report stopped again
// (the service's run would wait for ever). Two threads serve all rounds, released together.
TEST(Service, StopControlRacingTheRoutinesOwnEndAlwaysEndsStopped) {
    constexpr int kRounds = 3000;
    std::unique_ptr<RacingService> service;
    std::atomic<int> round{-1};
    std::atomic<int> acted{0};
    auto serve = [&](auto action) {
        for (int r = 0; r < kRounds; ++r) {
            while (round.load() != r) {
                std::this_thread::yield();
            }
            action();
            acted.fetch_add(1);
        }
    };
    std::thread control(serve, [] { RacingService::control(SERVICE_CONTROL_STOP); });
    std::thread routine(serve, [&service] { service->routineEnded(); });
    int notStopped = 0;
    for (int r = 0; r < kRounds; ++r) {
        service = std::make_unique<RacingService>();
        round.store(r);
        while (acted.load() != 2 * (r + 1)) {
            std::this_thread::yield();
        }
        if (service->currentStatus().currentState != SERVICE_STOPPED) {
            ++notStopped;
        }
    }
    control.join();
    routine.join();
    EXPECT_EQ(notStopped, 0) << "of " << kRounds << " rounds";
}
