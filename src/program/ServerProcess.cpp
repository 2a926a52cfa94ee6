#include "program/ServerProcess.h"

#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/program_options.hpp>

#include "admin/AdminHandlers.h"
#include "admin/HealthChecker.h"
#include "client/Benchmark.h"
#include "foundation/AsyncFile.h"
#include "foundation/PasswordHash.h"
#include "foundation/PasswordVerifier.h"
#include "foundation/Processors.h"
#include "foundation/ServerConfig.h"
#include "frontend/FrontendHandlers.h"
#include "frontend/HTTPStreamingServer.h"
#include "frontend/RequestHandlerTable.h"
#include "frontend/ServerTLSContexts.h"
#include "hls/HLSHandlers.h"
#include "logger/Logger.h"
#include "streaming/StreamingHandlers.h"
#include "streaming/StreamingServices.h"

namespace po = boost::program_options;

ServerProcess theServerProcess;

namespace {

constexpr const char* kProductName = "Zorvik Streaming Audio Server";
constexpr const char* kVersion = ZORVIK_VERSION;
constexpr const char* kBuild = "vemo-" ZORVIK_VERSION "rc1-8-g90fd7a5";

// The terminal settings in force before the password prompt switched echo off.
std::mutex consoleMutex;
bool consoleSaved = false;
termios savedConsole{};

// Writes the prompt, then reads one line of key presses without echo, writing "*" for each.
// Carriage return, line feed or the end of the input (a pipe, a closed terminal) ends it.
// There is no editing. Echo goes off before the prompt shows, so that keys typed at once
// never appear on the terminal.
std::string readPasswordWithoutEcho(const char* prompt) {
    bool terminal = isatty(STDIN_FILENO) == 1;
    if (terminal) {
        std::lock_guard lock(consoleMutex);
        if (tcgetattr(STDIN_FILENO, &savedConsole) == 0) {
            termios raw = savedConsole;
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR);
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            consoleSaved = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        }
    }
    std::cout << prompt << std::flush;
    std::string password;
    for (;;) {
        char key = 0;
        ssize_t n = ::read(STDIN_FILENO, &key, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || key == '\r' || key == '\n') {
            break;
        }
        password.push_back(key);
        std::cout << '*' << std::flush;
    }
    ServerProcess::restoreConsoleInput();
    return password;
}

void setWorkerAffinity(std::thread& thread, unsigned index, unsigned processors) {
    auto mask = static_cast<uint64_t>(ServerProcess::workerAffinityMask(index, processors));
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu = 0; cpu < 64 && cpu < CPU_SETSIZE; ++cpu) {
        if ((mask >> cpu) & 1u) {
            CPU_SET(cpu, &set);
        }
    }
    // The result is ignored: a refused mask leaves the thread where the system put it.
    (void)pthread_setaffinity_np(thread.native_handle(), sizeof set, &set);
}

void writeFilesystemError(const std::filesystem::filesystem_error& e) {
    // The path in double quotes with "&" as the escape character.
    auto quoted = [](const std::filesystem::path& p) {
        std::ostringstream out;
        out << std::quoted(p.string(), '"', '&');
        return out.str();
    };
    if (e.code() == std::errc::permission_denied) {
        std::cerr << "Search permission is denied for one of the directories "
                  << "in the path prefix of " << quoted(e.path1()) << " " << quoted(e.path2())
                  << "\n";
    } else {
        std::cerr << "Failed to open: " << quoted(e.path1()) << " " << std::endl;
        if (!e.path2().empty()) {
            std::cerr << "Failed to open: " << quoted(e.path2()) << std::endl;
        }
        std::cerr << "Check if the path exists and if permissions are correct." << std::endl;
    }
}

}  // namespace

ServerProcess::ServerProcess() {
    // Objects that sessions use at exit are created first, so that they are destroyed last.
    vemo::detail::levelEnabled(LogLevel::Info);
    PasswordVerifier::instance();
}

ServerProcess::~ServerProcess() {
    releaseSessions();
}

void ServerProcess::releaseSessions() {
    // Runs once the worker threads have ended. A session uses its server, its io_context, the
    // streaming core and the configuration, so it must go before all of them: first the
    // streaming core closes and lets go of its sources and listeners, then the sessions that
    // pending handlers still hold go (shutting a context down destroys its handlers) while
    // the servers are there, then the servers and the handler table, then the contexts. The
    // streaming core and the configuration go last, with the members.
    // No password check may answer into a context that is gone: those still waiting are
    // dropped (with the requests they hold), a running one finishes first.
    PasswordVerifier::instance().waitIdle();
    if (streaming_) {
        streaming_->shutDown();
    }
    // Nor may a file operation: those under way (an HLS segment being written, a file being
    // read for a request) end before the contexts they answer to.
    vemo::wait_file_pool_idle();
    for (auto& context : workerContexts_) {
        context->shutdown();
    }
    servers_.clear();
    // The handlers hold what the routes use across requests (the proxy cache, whose waiting
    // requests hold executors of the contexts): they go while the contexts are still there.
    handlers_.reset();
    workerContexts_.clear();
}

void ServerProcess::restoreConsoleInput() {
    std::lock_guard lock(consoleMutex);
    if (consoleSaved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedConsole);
        consoleSaved = false;
    }
}

int64_t ServerProcess::workerAffinityMask(unsigned index, unsigned processors) {
    // Not the first (i mod processors) processors: that left worker 0 unpinned and put worker 1
    // on processor 0 alone and every later worker on the same low processors, so on a busy
    // host the workers crowded one another there while the high processors stayed idle.
    const unsigned cpu = (index % processors) % 64;
    return static_cast<int64_t>(uint64_t{1} << cpu);
}

int ServerProcess::getWorkerThreadCount() const {
    int32_t workers = config_ ? config_->workers : 0;
    return workers > 0 ? workers : static_cast<int>(processorCount());
}

int ServerProcess::run(int argc, char** argv) {
    std::cout << kProductName << " " << kVersion << " (Build: " << kBuild << ")" << std::endl;
    setEarlyConsolePattern();

    int status = 0;
    try {
        po::options_description options("Allowed options", 80, 40);
        // clang-format off
        options.add_options()
            ("help,h", "Produce help message")
            ("icecast-config,c", po::value<std::string>(), "Load Icecast2 config")
            ("version,v", "Print version information")
            ("background,b", "Run as a systemd service (zorvik.service, Type=notify); "
                             "refused when started from a shell")
            ("test,t", "Test configuration and exit")
            ("bench", po::value<std::string>(), "Benchmark a URL")
            ("benchbind", po::value<std::string>(), "Bind to client IP while benchmarking")
            ("benchconc", po::value<int32_t>(), "Number of concurrent HTTP requests to scale up to")
            ("hashpassword",
             "Prompt to generate a password hash which can be used in your config file");
        // clang-format on
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, options), vm);
        po::notify(vm);

        if (vm.count("help")) {
            std::cout << options << std::endl;
            helpShown_ = true;
            return 1;
        }
        if (vm.count("version")) {
            return 0;
        }
        if (vm.count("bench")) {
            std::string bindAddress =
                vm.count("benchbind") ? vm["benchbind"].as<std::string>() : std::string();
            std::string url = vm["bench"].as<std::string>();
            if (!vm.count("benchconc")) {
                LOG(LogLevel::Error,
                    "--bench needs --benchconc: the number of concurrent connections to open");
                return 1;
            }
            int32_t concurrency = vm["benchconc"].as<int32_t>();
            Benchmark benchmark;
            benchmark.run(url, bindAddress, concurrency);
            return 0;
        }
        if (vm.count("hashpassword")) {
            std::string password = readPasswordWithoutEcho("Enter password: ");
            std::cout << std::endl;
            // An empty password never matches: its hash in a configuration would only lock
            // the door, and an empty input usually means a script's variable was not set.
            if (password.empty()) {
                std::cerr << "An empty password never matches: nothing was hashed." << std::endl;
                return 1;
            }
            std::cout << "Hash: " << hashPassword(password) << std::endl;
            return 0;
        }

        if (vm.count("background")) {
            std::cout << "Running in background" << std::endl;
        }
        if (!vm.count("icecast-config")) {
            std::cerr << "No config file specified. Run with --help for more information."
                      << std::endl;
            return 1;
        }
        configPath_ = vm["icecast-config"].as<std::string>();
        config_ = loadServerConfig(configPath_);
        // Such a server starts and looks healthy, then refuses every encoder.
        if (!config_->admitsSomeSource()) {
            LOG(LogLevel::Warning, "no source password: every source will be refused");
        } else {
            // A mount listed only for its limits or HLS takes no global source password.
            for (const std::string& mount : config_->mountsOnlyTheAdministratorFeeds()) {
                LOG(LogLevel::Warning,
                    "{}: listed without a <password> of its own, so <source-password> does not "
                    "apply to it: {}",
                    mount,
                    config_->adminPassword.empty() ? "every source will be refused on it"
                                                   : "only the administrator may be its source");
            }
        }
        if (vm.count("test")) {
            LOG(LogLevel::Info, "Configuration file syntax is OK");
            return 0;
        }
        serving_.store(true);
        status = runServer();
    } catch (const std::filesystem::filesystem_error& e) {
        writeFilesystemError(e);
        status = 1;
    } catch (const std::exception& e) {
        LOG(LogLevel::Error, e.what());
        status = 1;
    }
    serving_.store(false);
    return status;
}

int ServerProcess::runServer() {
    LOG(LogLevel::Info, "Zorvik Streaming Audio Server {} starting.", kVersion);
    int workers = getWorkerThreadCount();
    {
        std::lock_guard lock(stateMutex_);
        for (int i = 0; i < workers; ++i) {
            // The default concurrency hint: sockets may be touched from more than one thread.
            workerContexts_.push_back(std::make_shared<WorkerContext>());
        }
    }
    registerHandlers();
    startListeners();
    {
        // A stop during start-up leaves the checker unstarted; a later one stops it.
        std::lock_guard lock(stateMutex_);
        if (!stopRequested_) {
            HealthChecker::instance().start(*config_);
            healthCheckerStarted_ = true;
        }
    }
    startPersistentRelays();
    LOG(LogLevel::Info, "Running with {} worker thread{}.", workers, workers > 1 ? "s" : "");
    runWorkerThreads();
    {
        // The workers may also end without a stop; the checker's thread must not outlive them
        // into the shut-down of the logging it writes to.
        std::lock_guard lock(stateMutex_);
        if (healthCheckerStarted_) {
            HealthChecker::instance().stop();
        }
    }
    return 0;
}

void ServerProcess::runWorkerThreads() {
    std::vector<std::thread> threads;
    {
        // A stop that came during start-up is applied now, so the threads end at once.
        std::lock_guard lock(stateMutex_);
        if (stopRequested_) {
            for (auto& context : workerContexts_) {
                context->stop();
            }
            mainContext_.stop();
        }
    }
    unsigned processors = processorCount();
    for (size_t i = 0; i < workerContexts_.size(); ++i) {
        auto context = workerContexts_[i];
        threads.emplace_back([context] { context->run(); });
        setWorkerAffinity(threads.back(), static_cast<unsigned>(i), processors);
    }
    threads.emplace_back([this] { mainContext_.run(); });
    for (auto& thread : threads) {
        thread.join();
    }
}

void ServerProcess::stop() {
    std::lock_guard lock(stateMutex_);
    if (stopRequested_) {
        return;
    }
    stopRequested_ = true;
    if (healthCheckerStarted_) {
        HealthChecker::instance().stop();
    }
    for (auto& context : workerContexts_) {
        context->stop();
    }
    mainContext_.stop();
}

void ServerProcess::startListeners() {
    int workers = getWorkerThreadCount();
    // One set of TLS server contexts for every acceptor of every worker: a session resumes
    // whichever worker the kernel hands the resuming connection to.
    const bool anyTLS = std::any_of(config_->listenSockets.begin(), config_->listenSockets.end(),
                                    [](const ListenSocketConfig& socket) { return socket.tls; });
    const ServerSetup setup{.config = config_,
                            .handlers = handlers_,
                            .tls = std::make_shared<const ServerTLSContexts>(*config_, anyTLS)};
    for (const auto& socket : config_->listenSockets) {
        HTTPStreamingServer::checkPortAvailable(mainContext_, socket);
        for (int i = 0; i < workers; ++i) {
            auto server =
                std::make_shared<HTTPStreamingServer>(*workerContexts_.at(i), socket, setup);
            servers_.push_back(server);
            server->startAccept();
        }
        LOG(LogLevel::Info, "Listening on {}:{}", socket.bindAddress, socket.port);
    }
}

void ServerProcess::registerHandlers() {
    streaming_ = std::make_unique<StreamingServices>(config_);
    auto table = std::make_shared<RequestHandlerTable>();
    registerFrontendHandlers(*table);
    registerStreamingHandlers(*table, *streaming_);
    registerHLSHandlers(*table, *streaming_);
    registerAdminHandlers(*table, *streaming_);
    handlers_ = std::move(table);
}

void ServerProcess::startPersistentRelays() {
    if (!servers_.empty()) {
        streaming_->startPersistentRelays(*servers_.front());
    } else {
        LOG(LogLevel::Warning,
            "Skipping persistent relay start because no server threads running. Try definining a "
            "<listen-socket> in your config file.");
    }
}
