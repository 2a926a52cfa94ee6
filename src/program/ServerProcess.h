#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

class HTTPStreamingServer;
class RequestHandlerTable;
class ServerConfig;
class ServerTLSContexts;
class StreamingServices;

// The process object: command line, configuration, worker io_contexts, listening servers and
// their threads. One instance, theServerProcess, lives from static initialisation to exit.
class ServerProcess {
  public:
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The main routine. Returns 0 when the run did what was asked (version, a configuration
    // test that passed, a server that was stopped), 1 when it failed (no or a bad
    // configuration, a bad command line, a failed start-up) and 1 after the help text, which
    // is what a service manager is told (a console run ends with 0 then: see helpShown).
    int run(int argc, char** argv);
    // True once run() has printed the help text.
    bool helpShown() const { return helpShown_; }

    // Stops the health checker, then ends the listening servers' connections the way they
    // end in service while the workers still run (the acceptors close, every connection is
    // asked to end, and the workers run until they have or the connections' share of
    // stopTime() has passed), then stops every io_context; run() then returns. Any thread may
    // call it, also before the worker threads have started (they then end at once).
    void stop();
    // The longest a stop takes, from stop() to the end of the process: 3 s (ZORVIK_STOP_MS in
    // tests). Its first five sixths are the connections' (long enough for the last replies to
    // go out); the last sixth, half a second, is for what follows them: the workers' joins,
    // closing what is still open (a lingering close may wait for a slow client much longer,
    // LingerLimits), the logs' last lines and the memory. With thousands of connections that
    // takes some tens of milliseconds, a few times more on a loaded machine.
    static std::chrono::milliseconds stopTime();

    // True while run() is in server mode with a loaded configuration, that is when stop()
    // is the way to end the process.
    bool isServing() const { return serving_.load(); }

    // Called on the thread of run() once every listen socket accepts and the worker threads
    // run (not at all when the start fails): a service reports itself ready then. Set before
    // run() is called.
    void setReadyHandler(std::function<void()> ready) { ready_ = std::move(ready); }

    // The configured count, else one per processor this process may run on.
    int getWorkerThreadCount() const;
    // The processor worker i is pinned to: the i-th of those the process may run on, round
    // them, so that the workers spread over them one each.
    static unsigned workerProcessor(size_t index, const std::vector<unsigned>& allowed);
    void startListeners();
    void startPersistentRelays();

  private:
    // A worker io_context whose pending handlers can be destroyed (shutdown) before the
    // context itself goes.
    class WorkerContext : public boost::asio::io_context {
      public:
        using boost::asio::execution_context::shutdown;
    };

    int runServer();
    // The TLS contexts of every listen socket, made from the configuration; a listen socket
    // whose TLS will be off is named.
    void prepareTLS();
    // Every folder's request handlers, in one table for every listening server.
    void registerHandlers();
    void runWorkerThreads();
    // At exit, every session goes before what it uses (see the destructor).
    void releaseSessions();
    // stop()'s ending of the connections, while the workers run, until they have all ended
    // or `until` has come.
    void endConnections(std::chrono::steady_clock::time_point until);

    std::mutex stateMutex_;  // guards workerContexts_ and the flags against a concurrent stop()
    bool stopRequested_ = false;
    // The worker threads run (set before they start, cleared once they have ended).
    bool workersRunning_ = false;
    // stop() ends the connections: run() does not return, and nothing it owns goes, before
    // that is over.
    bool endingConnections_ = false;
    std::condition_variable connectionsEnded_;
    bool healthCheckerStarted_ = false;
    bool helpShown_ = false;
    std::atomic<bool> serving_{false};

    std::function<void()> ready_;
    // Read once by run(), then shared read-only.
    std::vector<unsigned> processors_;  // those the process may run on, at the start
    std::shared_ptr<const ServerConfig> config_;
    std::unique_ptr<StreamingServices> streaming_;
    std::shared_ptr<const RequestHandlerTable> handlers_;
    // Made once with the configuration, so that the check reports what the start would.
    std::shared_ptr<const ServerTLSContexts> tls_;
    boost::asio::io_context mainContext_;
    std::vector<std::shared_ptr<WorkerContext>> workerContexts_;
    std::string configPath_;
    std::vector<std::shared_ptr<HTTPStreamingServer>> servers_;
};

extern ServerProcess theServerProcess;
