#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "program/StopSignalThread.h"

// Service states, controls and accepted-control bits as service managers know them.
enum ServiceState : uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
    SERVICE_CONTINUE_PENDING = 5,
    SERVICE_PAUSE_PENDING = 6,
    SERVICE_PAUSED = 7,
};

enum ServiceControl : uint32_t {
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_PAUSE = 2,
    SERVICE_CONTROL_CONTINUE = 3,
    SERVICE_CONTROL_INTERROGATE = 4,
    SERVICE_CONTROL_SHUTDOWN = 5,
};

enum ServiceAccept : uint32_t {
    SERVICE_ACCEPT_STOP = 1,
    SERVICE_ACCEPT_PAUSE_CONTINUE = 2,
    SERVICE_ACCEPT_SHUTDOWN = 4,
};

constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
// "The service process could not connect to the service controller": started from a shell.
constexpr int ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

struct ServiceStatus {
    uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t currentState = SERVICE_START_PENDING;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

// A service run under a service manager (systemd). The manager is recognised by
// NOTIFY_SOCKET or INVOCATION_ID in the environment; status changes are sent as notify
// datagrams (READY=1, STOPPING=1, ...) when NOTIFY_SOCKET names a socket, and SIGTERM or
// SIGINT is the stop control, taken on a control thread.
//
// Threads: run() waits on the calling thread, controls arrive on the control thread and the
// service's own threads change the state. mutex_ guards status_ and the notify socket's
// reports (the ...L functions expect it held); stoppedCondition_ is signalled under it.
class Service {
  public:
    // The controls the service accepts from its manager.
    struct Controls {
        bool canStop = false;
        bool canShutdown = false;
        bool canPauseContinue = false;
    };

    Service(const std::string& name, Controls controls, int argc, char** argv);
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Runs the service until it has stopped; resultCode is 0 then, or the error number when
    // the program was not started by a service manager (messages on standard error).
    void run(int& resultCode);

    virtual int getArgC();
    virtual char** getArgV();

    void setState(uint32_t state);
    void setStateStopped(int code);
    void setStateStoppedSpecific(int code);

    // The status as last reported.
    ServiceStatus currentStatus();

  protected:
    virtual void onStart(int argc, char** argv);
    virtual void onStop();
    virtual void onPause();
    virtual void onContinue();
    virtual void onShutdown();

    void setStateL(uint32_t state);

    static void serviceMain(int argc, char** argv);
    static void serviceCtrlHandler(uint32_t control);

    std::string name_;
    std::mutex mutex_;
    int32_t argc_;
    char** argv_;
    ServiceStatus status_;
    int statusHandle_ = -1;  // the notify socket; -1 before registration or without one

    static Service* instance_;

  private:
    bool registerControlHandler();
    void reportStatusL();

    bool registered_ = false;
    std::condition_variable stoppedCondition_;
    StopSignalThread controlThread_;
};

// printf-style message with one number on standard error, then a line end.
void printToStderr(const char* format, int number);
