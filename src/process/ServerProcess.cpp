#include "process/ServerProcess.h"

#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/program_options.hpp>

#include "admin/HealthChecker.h"
#include "client/Benchmark.h"
#include "frontend/HTTPStreamingServer.h"
#include "logger/Logger.h"
#include "process/PasswordHash.h"
#include "process/ServerConfig.h"
#include "streaming/HTTPSourceSession.h"

namespace po = boost::program_options;

ServerProcess theServerProcess;

namespace {

constexpr const char* kProductName = "Zorvik Streaming Audio Server";
constexpr const char* kVersion = "1.0.4";
constexpr const char* kBuild = "vemo-1.0.4rc1-8-g90fd7a5";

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

unsigned processorCount() {
    unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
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

ServerProcess::ServerProcess() : sourceSessionMap(std::make_shared<SourceSessionMap>()) {
    // Objects that sessions use at exit are created first, so that they are destroyed last.
    getServerConfig();
    vemo::detail::levelEnabled(2);
}

ServerProcess::~ServerProcess() {
    listenerRegistry.clear();
    // Sessions and servers own sockets and timers of the worker contexts, so they end while
    // the contexts still exist (the map and the registry are declared before the contexts and
    // would outlive them). Each source departs as a disconnecting one does, which lets its
    // event subscribers go too; the contexts then destroy the handlers they still hold.
    for (auto& [mount, source] : sourceSessionMap->takeAll()) {
        source->disconnect(true);
    }
    servers.clear();
    workerContexts.clear();
}

void ServerProcess::restoreConsoleInput() {
    std::lock_guard lock(consoleMutex);
    if (consoleSaved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedConsole);
        consoleSaved = false;
    }
}

int64_t ServerProcess::workerAffinityMask(unsigned index, unsigned processors) {
    unsigned shift = (index % processors) % 32;
    auto mask32 = static_cast<int32_t>((uint32_t{1} << shift) - 1);
    return mask32;
}

int ServerProcess::getWorkerThreadCount() const {
    int32_t workers = getServerConfig().workers;
    return workers > 0 ? workers : static_cast<int>(processorCount());
}

int ServerProcess::run(int argc, char** argv) {
    std::cout << kProductName << " " << kVersion << " (Build: " << kBuild << ")" << std::endl;
    getServerConfig();
    setEarlyConsolePattern();

    int status = 0;
    try {
        po::options_description options("Allowed options", 80, 40);
        // clang-format off
        options.add_options()
            ("help,h", "Produce help message")
            ("icecast-config,c", po::value<std::string>(), "Load Icecast2 config")
            ("version,v", "Print version information")
            ("background,b", "Run in the background (daemonize)")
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
            // Without --benchconc this raises the options library's conversion error.
            int32_t concurrency = vm["benchconc"].as<int32_t>();
            Benchmark benchmark;
            benchmark.run(url, bindAddress, concurrency);
            return 0;
        }
        if (vm.count("hashpassword")) {
            std::string password = readPasswordWithoutEcho("Enter password: ");
            std::cout << std::endl;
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
        configPath = vm["icecast-config"].as<std::string>();
        getServerConfig().load(configPath);
        if (vm.count("test")) {
            LOG(2, "Configuration file syntax is OK");
            return 0;
        }
        serving_.store(true);
        status = runServer();
    } catch (const std::filesystem::filesystem_error& e) {
        writeFilesystemError(e);
        status = 1;
    } catch (const std::exception& e) {
        LOG(4, e.what());
        status = 1;
    }
    serving_.store(false);
    return status;
}

int ServerProcess::runServer() {
    LOG(2, "Zorvik Streaming Audio Server {} starting.", kVersion);
    int workers = getWorkerThreadCount();
    {
        std::lock_guard lock(stateMutex_);
        for (int i = 0; i < workers; ++i) {
            // The default concurrency hint: sockets may be touched from more than one thread.
            workerContexts.push_back(std::make_shared<boost::asio::io_context>());
        }
    }
    startListeners();
    {
        // A stop during start-up leaves the checker unstarted; a later one stops it.
        std::lock_guard lock(stateMutex_);
        if (!stopRequested_) {
            HealthChecker::instance().start();
            healthCheckerStarted_ = true;
        }
    }
    startPersistentRelays();
    LOG(2, "Running with {} worker thread{}.", workers, workers > 1 ? "s" : "");
    runWorkerThreads();
    return 0;
}

void ServerProcess::runWorkerThreads() {
    std::vector<std::thread> threads;
    {
        // A stop that came during start-up is applied now, so the threads end at once.
        std::lock_guard lock(stateMutex_);
        if (stopRequested_) {
            for (auto& context : workerContexts) {
                context->stop();
            }
            mainContext.stop();
        }
    }
    unsigned processors = processorCount();
    for (size_t i = 0; i < workerContexts.size(); ++i) {
        auto context = workerContexts[i];
        threads.emplace_back([context] { context->run(); });
        setWorkerAffinity(threads.back(), static_cast<unsigned>(i), processors);
    }
    threads.emplace_back([this] { mainContext.run(); });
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
    for (auto& context : workerContexts) {
        context->stop();
    }
    mainContext.stop();
}

void ServerProcess::startListeners() {
    std::vector<ListenSocketConfig> sockets;
    {
        ServerConfig& config = getServerConfig();
        std::lock_guard lock(config.mutex);
        sockets = config.listenSockets;
    }
    int workers = getWorkerThreadCount();
    for (const auto& socket : sockets) {
        HTTPStreamingServer::checkPortAvailable(mainContext, socket);
        for (int i = 0; i < workers; ++i) {
            auto server = std::make_shared<HTTPStreamingServer>(
                *workerContexts.at(i), socket, sourceSessionMap.get(), &listenerRegistry);
            servers.push_back(server);
            server->startAccept();
        }
        LOG(2, "Listening on {}:{}", socket.bindAddress, socket.port);
    }
}

void ServerProcess::startPersistentRelays() {
    if (!servers.empty()) {
        servers.front()->updatePersistentRelays();
    } else {
        LOG(3,
            "Skipping persistent relay start because no server threads running. Try definining a "
            "<listen-socket> in your config file.");
    }
}
