#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "program/Service.h"

// The server as a service: runs the server routine on an application thread and stops it on
// the stop control. It reports itself running once the server accepts connections.
//
// Threads: the control thread (onStop) and the application thread both end the service;
// ending_ and exitCode_ are atomics, so the first of them decides the exit code. thread_ is
// started in onStart and joined by onStop or the destructor. reportRunning runs on the
// application thread and changes the state under the base's mutex.
class MyService : public Service, public std::enable_shared_from_this<MyService> {
  public:
    MyService(const std::string& name, int argc, char** argv);
    ~MyService() override;

    // The exit code reported with the stopped state.
    int exitCode() const { return exitCode_.load(); }

  protected:
    void onStart(int argc, char** argv) override;
    void onStop() override;

  private:
    static int applicationThreadProc(MyService* service);
    // Called by the server on the application thread once it serves.
    void reportRunning();

    std::thread thread_;
    std::atomic<int> exitCode_{1};
    // Set by the first of: a stop control, or the server routine ending on its own.
    std::atomic<bool> ending_{false};
};
