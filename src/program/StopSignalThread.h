#pragma once

#include <atomic>
#include <functional>
#include <thread>

// Turns SIGTERM and SIGINT into calls on a thread of its own (sigwait), so that a stop runs
// ordinary code (locks, joins, logging) instead of a signal handler.
class StopSignalThread {
  public:
    using Handler = std::function<void(int signal)>;

    // Blocks SIGTERM and SIGINT in the calling thread and in every thread it creates later.
    // Call once at process start, before any other thread exists.
    static void blockStopSignals();

    StopSignalThread() = default;
    ~StopSignalThread();
    StopSignalThread(const StopSignalThread&) = delete;
    StopSignalThread& operator=(const StopSignalThread&) = delete;

    // Starts the thread; throws std::system_error when it cannot be created.
    void start(Handler handler);
    // Ends the thread (after a handler call in progress has returned). Safe to call twice.
    void finish();

  private:
    void loop();

    Handler handler_;
    std::thread thread_;
    std::atomic<bool> finishing_{false};
};
