#include "program/MyService.h"

#include <system_error>

#include "logger/Logger.h"
#include "program/ProgramEntry.h"
#include "program/ServerProcess.h"

MyService::MyService(const std::string& serviceName, int argCount, char** argValues)
    : Service(serviceName, {.canStop = true, .canShutdown = true, .canPauseContinue = false},
              argCount, argValues) {}

MyService::~MyService() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

int MyService::applicationThreadProc(MyService* service) {
    int result = runForeground(service->getArgC(), service->getArgV());
    // The server routine ended without a stop control (for example a bad configuration):
    // the service is over, and says so with the routine's status.
    if (!service->ending_.exchange(true)) {
        service->exitCode_.store(result);
        service->setStateStopped(result);
    }
    return result;
}

void MyService::onStart(int, char**) {
    // Running (READY=1 to systemd) only once the server accepts on every listen socket: told
    // sooner, the manager would call a start that then fails on its configuration or a busy
    // port a success. A start that fails goes from pending straight to stopped.
    theServerProcess.setReadyHandler([this] { reportRunning(); });
    try {
        thread_ = std::thread([this] { applicationThreadProc(this); });
    } catch (const std::system_error& e) {
        LOG(LogLevel::Error, "Failed to create the application thread");
        printToStderr("Failed to create the application thread(). Error: %d.\n", e.code().value());
        setStateStopped(1);
    }
}

void MyService::reportRunning() {
    std::lock_guard lock(mutex_);
    // A stop control that came during the start keeps its stop-pending state.
    if (status_.currentState == SERVICE_START_PENDING) {
        setStateL(SERVICE_RUNNING);
    }
}

void MyService::onStop() {
    if (ending_.exchange(true)) {
        return;
    }
    theServerProcess.stop();
    exitCode_.store(0);
    if (thread_.joinable()) {
        try {
            thread_.join();
        } catch (const std::system_error& e) {
            LOG(LogLevel::Error, "Failed to wait for the application thread");
            printToStderr("Failed to wait for the application thread(). Error: %d.\n",
                          e.code().value());
        }
    }
    setStateStopped(exitCode_.load());
}
