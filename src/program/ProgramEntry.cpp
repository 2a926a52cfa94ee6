#include "program/ProgramEntry.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "logger/Logger.h"
#include "program/CrashReporter.h"
#include "program/MyService.h"
#include "program/PromptTerminal.h"
#include "program/ServerProcess.h"
#include "program/StopSignalThread.h"

namespace {

constexpr const char* kServiceName = "Zorvik Streaming Audio Server";

// Settings that hold for the whole process; done before any thread exists so that every
// thread inherits the blocked stop signals.
void prepareProcess() {
    // A peer that closes its end must give an error on that socket, not end the process.
    signal(SIGPIPE, SIG_IGN);
    // Every listener is a descriptor: allow as many as the hard limit does.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    StopSignalThread::blockStopSignals();
    // Blocks of 64 KiB and more (a source's read buffer and its ring above all) get mappings
    // of their own, which go back to the system when freed. Left to itself the allocator
    // raises that threshold to the largest block freed so far, after which such blocks come
    // from the heap and their memory stays with the process once their sources have left.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
}

// SIGINT or SIGTERM in a console run: a serving server stops cleanly; anything else (a
// password prompt, a benchmark) ends the way the signal ends a program.
void onConsoleStopSignal(int signal) {
    if (theServerProcess.isServing()) {
        theServerProcess.stop();
        return;
    }
    PromptTerminal::putBack();
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
}

}  // namespace

int runForeground(int argc, char** argv) {
    try {
        return theServerProcess.run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "Unhandled exception:" << std::endl << e.what() << std::endl;
        throw std::exception();
    }
}

int programMain(int argc, char** argv) {
    prepareProcess();
    if (CrashReporter::install(kServiceName, ZORVIK_VERSION,
                               "Crash Report from VEMO " ZORVIK_VERSION) != 0) {
        std::cout << "Failed to crInstall crash reporter" << std::endl;
        char message[256];
        CrashReporter::lastErrorMessage(message, sizeof message);
        std::cout << message << std::endl;
        return 1;
    }

    bool serviceRun = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--background") == 0 || std::strcmp(argv[i], "-b") == 0) {
            serviceRun = true;
            break;
        }
    }

    int exitStatus = 0;
    if (serviceRun) {
        auto service = std::make_shared<MyService>(kServiceName, argc, argv);
        int resultCode = 0;
        service->run(resultCode);
        if (resultCode != 0) {
            std::cerr << "Failed to launch service, exiting. Error: "
                      << static_cast<unsigned>(resultCode) << std::endl;
            std::exit(1);
        }
        exitStatus = service->exitCode();
    } else {
        StopSignalThread control;
        control.start(onConsoleStopSignal);
        exitStatus = runForeground(argc, argv);
        // The help text is what was asked for: the shell sees success, although the routine
        // returns 1 for it (the stopped code a service manager is shown).
        if (theServerProcess.helpShown()) {
            exitStatus = 0;
        }
        control.finish();
    }

    // The run is over and the process about to end, which hands all its memory back at once.
    // What is freed from here on (every session, connection and context left, thousands of
    // them after a stop) stays with the allocator: given back piece by piece, each piece
    // interrupted every processor the process had run on, and that took much of the time
    // between the stop's end of the connections and the exit.
    mallopt(M_TRIM_THRESHOLD, -1);
    shutdownLogging();
    CrashReporter::uninstall();
    return exitStatus;
}
