/*
 * Runs the process as a systemd notify service while keeping a Windows-style service model of
 * states, accepted controls and exit codes. run() refuses to go on when neither NOTIFY_SOCKET nor
 * INVOCATION_ID is set. Otherwise serviceMain opens the notify datagram socket and starts a
 * control thread whose callback becomes a stop control, reports start pending, then calls onStart.
 * Each state change is made under mutex_ and sent to the notify socket as a message. run() blocks
 * until the state is SERVICE_STOPPED, which reportStatusL signals through stoppedCondition_.
 */
#include "program/Service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#include "logger/Logger.h"

// Set by run() and cleared by the destructor only while it still points at that object; the static
// serviceMain and serviceCtrlHandler reach the service only through it and do nothing while it is
// null.
Service* Service::instance_ = nullptr;

namespace {

// An unset variable gives an empty string, so unset and empty are treated alike by every caller.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The notify socket address: a path, or an abstract name written with a leading "@".
bool notifyAddress(sockaddr_un& address, socklen_t& length) {
    std::string path = environment("NOTIFY_SOCKET");
    // A path of sizeof(sun_path) - 1 bytes still fits, with the zero byte left by the memset after
    // it.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Replacing "@" with a zero byte puts the name in the abstract namespace, where trailing zeros
    // would count as part of the name: that is why length is cut to the path's own bytes, e.g.
    // "@notify" gives offsetof(sun_path) + 7.
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';
    }
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return true;
}

std::string notifyMessage(const ServiceStatus& status) {
    std::string message;
    switch (status.currentState) {
        case SERVICE_START_PENDING:
            message = "STATUS=Starting";
            break;
        case SERVICE_RUNNING:
            message = "READY=1\nSTATUS=Running";
            break;
        case SERVICE_STOP_PENDING:
            message = "STOPPING=1\nSTATUS=Stopping";
            break;
        case SERVICE_STOPPED:
            // With a service-specific error the message carries that code instead:
            // setStateStoppedSpecific(-22) gives "STATUS=Stopped, exit code -22".
            message = "STATUS=Stopped, exit code " +
                      std::to_string(status.win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                                         ? static_cast<int32_t>(status.serviceSpecificExitCode)
                                         : static_cast<int32_t>(status.win32ExitCode));
            break;
        case SERVICE_PAUSE_PENDING:
            message = "STATUS=Pausing";
            break;
        case SERVICE_PAUSED:
            message = "STATUS=Paused";
            break;
        case SERVICE_CONTINUE_PENDING:
            message = "STATUS=Continuing";
            break;
        default:
            break;
    }
    if (status.waitHint > 0) {
        // waitHint is in milliseconds and the variable wants microseconds; the 64-bit widening
        // keeps large hints from overflowing, e.g. 5000 becomes 5000000.
        message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.waitHint} * 1000);
    }
    return message;
}

}  // namespace

void printToStderr(const char* format, int number) {
    // Longer formats are refused before formatting; snprintf cuts any longer result at 1023 bytes
    // plus the terminator.
    if (std::strlen(format) > 999) {
        std::cout << "String too long...\n";
        return;
    }
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, format, number);
    std::cerr << buffer << std::endl;
}

// Only controls enabled here go into controlsAccepted; serviceCtrlHandler ignores any control
// whose bit is missing.
Service::Service(const std::string& serviceName, Controls controls, int argCount, char** argValues)
    : name_(serviceName), argc_(argCount), argv_(argValues) {
    status_.serviceType = SERVICE_WIN32_OWN_PROCESS;
    status_.currentState = SERVICE_START_PENDING;
    status_.controlsAccepted = 0;
    if (controls.canStop) {
        status_.controlsAccepted |= SERVICE_ACCEPT_STOP;
    }
    if (controls.canShutdown) {
        status_.controlsAccepted |= SERVICE_ACCEPT_SHUTDOWN;
    }
    if (controls.canPauseContinue) {
        status_.controlsAccepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    }
}

Service::~Service() {
    // The control thread is finished first, while the notify socket it may report through is still
    // open.
    controlThread_.finish();
    if (statusHandle_ >= 0) {
        ::close(statusHandle_);
    }
    if (instance_ == this) {
        instance_ = nullptr;
    }
}

int Service::getArgC() {
    return argc_;
}

char** Service::getArgV() {
    return argv_;
}

void Service::run(int& resultCode) {
    instance_ = this;
    // Either variable means systemd started the process; with neither, the shell run is refused
    // with the controller-connect error code.
    if (environment("NOTIFY_SOCKET").empty() && environment("INVOCATION_ID").empty()) {
        resultCode = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        printToStderr("StartServiceCtrlDispatcher failed. Error: %d.\n", resultCode);
        std::cerr << "Failed because the application is being run as an application rather "
                     "than a service."
                  << std::flush;
        return;
    }
    // serviceMain returns once onStart has; the wait lasts until some path sets SERVICE_STOPPED,
    // whether onStop after a control, the failed registration, or the service itself.
    serviceMain(argc_, argv_);
    {
        std::unique_lock lock(mutex_);
        stoppedCondition_.wait(lock, [this] { return status_.currentState == SERVICE_STOPPED; });
    }
    controlThread_.finish();
    resultCode = 0;
}

bool Service::registerControlHandler() {
    sockaddr_un address{};
    socklen_t length = 0;
    if (notifyAddress(address, length)) {
        // When the notify address is unusable no socket is opened, yet registration succeeds:
        // states are then kept locally and reportStatusL sends nothing.
        statusHandle_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (statusHandle_ < 0) {
            return false;
        }
    }
    try {
        // A thread that cannot be created surfaces as std::system_error and counts as a failed
        // registration.
        controlThread_.start([](int) { serviceCtrlHandler(SERVICE_CONTROL_STOP); });
    } catch (const std::system_error&) {
        return false;
    }
    registered_ = true;
    return true;
}

void Service::serviceMain(int argCount, char** argValues) {
    Service* service = instance_;
    if (service == nullptr) {
        return;
    }
    if (!service->registerControlHandler()) {
        LOG(LogLevel::Error, "Failed to register handler for the service");
        // Stopping with a specific code wakes run(), so the process ends rather than waiting
        // forever.
        service->setStateStoppedSpecific(-22);
        return;
    }
    service->setState(SERVICE_START_PENDING);
    service->onStart(argCount, argValues);
}

void Service::serviceCtrlHandler(uint32_t control) {
    Service* service = instance_;
    if (service == nullptr) {
        return;
    }
    uint32_t pending = 0;
    uint32_t needed = 0;
    switch (control) {
        case SERVICE_CONTROL_STOP:
            pending = SERVICE_STOP_PENDING;
            needed = SERVICE_ACCEPT_STOP;
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            pending = SERVICE_STOP_PENDING;
            needed = SERVICE_ACCEPT_SHUTDOWN;
            break;
        case SERVICE_CONTROL_PAUSE:
            pending = SERVICE_PAUSE_PENDING;
            needed = SERVICE_ACCEPT_PAUSE_CONTINUE;
            break;
        case SERVICE_CONTROL_CONTINUE:
            pending = SERVICE_CONTINUE_PENDING;
            needed = SERVICE_ACCEPT_PAUSE_CONTINUE;
            break;
        case SERVICE_CONTROL_INTERROGATE: {
            std::lock_guard lock(service->mutex_);
            // Interrogate only resends the current status; the state does not change.
            service->reportStatusL();
            return;
        }
        default:
            return;
    }
    {
        // One step under the lock: a service that has stopped on its own takes no further
        // controls, and one that has not is pending before the lock goes, so that a server
        // routine ending meanwhile reports stopped after it instead of being overwritten.
        std::lock_guard lock(service->mutex_);
        if (service->status_.currentState == SERVICE_STOPPED ||
            (service->status_.controlsAccepted & needed) == 0) {
            return;
        }
        service->setStateL(pending);
    }
    switch (control) {
        case SERVICE_CONTROL_STOP:
            service->onStop();
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            service->onShutdown();
            break;
        case SERVICE_CONTROL_PAUSE:
            service->onPause();
            break;
        default:
            service->onContinue();
            break;
    }
}

void Service::onStart(int, char**) {
    setState(SERVICE_RUNNING);
}

void Service::onStop() {
    setStateStopped(0);
}

void Service::onPause() {
    setState(SERVICE_PAUSED);
}

void Service::onContinue() {
    setState(SERVICE_RUNNING);
}

void Service::onShutdown() {
    onStop();
}

void Service::setState(uint32_t state) {
    std::lock_guard lock(mutex_);
    setStateL(state);
}

// The L suffix means the caller holds mutex_. Resetting checkPoint and waitHint keeps an old hint
// from adding EXTEND_TIMEOUT_USEC to the new state's message.
void Service::setStateL(uint32_t state) {
    status_.currentState = state;
    status_.checkPoint = 0;
    status_.waitHint = 0;
    reportStatusL();
}

void Service::setStateStopped(int code) {
    std::lock_guard lock(mutex_);
    status_.win32ExitCode = static_cast<uint32_t>(code);
    status_.currentState = SERVICE_STOPPED;
    status_.checkPoint = 0;
    status_.waitHint = 0;
    reportStatusL();
}

void Service::setStateStoppedSpecific(int code) {
    std::lock_guard lock(mutex_);
    status_.win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status_.serviceSpecificExitCode = static_cast<uint32_t>(code);
    status_.currentState = SERVICE_STOPPED;
    status_.checkPoint = 0;
    status_.waitHint = 0;
    reportStatusL();
}

ServiceStatus Service::currentStatus() {
    std::lock_guard lock(mutex_);
    return status_;
}

void Service::reportStatusL() {
    // The waiters are woken before the registration check, so run() returns even when no notify
    // socket exists.
    if (status_.currentState == SERVICE_STOPPED) {
        stoppedCondition_.notify_all();
    }
    if (!registered_ || statusHandle_ < 0) {
        return;
    }
    sockaddr_un address{};
    socklen_t length = 0;
    // The address is read from the environment again on each report instead of being kept.
    if (!notifyAddress(address, length)) {
        return;
    }
    std::string message = notifyMessage(status_);
    if (message.empty()) {
        return;
    }
    // A manager that has gone away is no reason to stop serving.
    (void)::sendto(statusHandle_, message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), length);
}
