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
#include <string_view>
#include <thread>

#include <boost/program_options.hpp>

#include "admin/AdminHandlers.h"
#include "admin/HealthChecker.h"
#include "client/Benchmark.h"
#include "foundation/AsyncFile.h"
#include "foundation/EnvironmentSetting.h"
#include "foundation/LingeringClose.h"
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
#include "program/PromptTerminal.h"
#include "streaming/StreamingHandlers.h"
#include "streaming/StreamingServices.h"

namespace po = boost::program_options;

ServerProcess theServerProcess;

namespace {

constexpr const char* kProductName = "Zorvik Streaming Audio Server";
constexpr const char* kVersion = ZORVIK_VERSION;
constexpr const char* kBuild = "vemo-" ZORVIK_VERSION "rc1-8-g90fd7a5";

// The keys that erase the last character typed at a terminal: Backspace (DEL or BS,
// whichever the terminal sends) and the terminal's own erase character. The Delete key of a
// VT-style terminal sends kDeleteKey.
constexpr std::string_view kDeleteKey = "\x1b[3~";
constexpr char kEscape = '\x1b';
constexpr char kEndOfInputKey = '\x04';  // Ctrl-D

bool isEraseKey(char key, cc_t terminalErase) {
    return key == '\x7f' || key == '\b' ||
           (terminalErase != _POSIX_VDISABLE && key == static_cast<char>(terminalErase));
}

// DEL is Backspace.
bool isControlByte(char key) {
    return static_cast<unsigned char>(key) < 0x20;
}

bool isContinuationByte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The bytes of the UTF-8 character a lead byte begins (1 for any other byte).
size_t sequenceLength(char lead) {
    const auto byte = static_cast<unsigned char>(lead);
    return (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 1;
}

// Where the last character of a text that is not empty begins: the lead byte of a UTF-8
// character (whole, or still being typed), or else the last byte alone, so that text in
// another encoding loses one byte per erase.
size_t lastCharacterStart(std::string_view text) {
    const size_t last = text.size() - 1;
    size_t lead = last;
    while (lead > 0 && last - lead < 3 && isContinuationByte(text[lead])) {
        --lead;
    }
    if (lead != last && !isContinuationByte(text[lead]) &&
        sequenceLength(text[lead]) > last - lead) {
        return lead;
    }
    return last;
}

// A control key as the message names it: 0x15 is Ctrl-U.
std::string describeControlKey(char key) {
    return std::string("a control key (Ctrl-") + static_cast<char>(key + 0x40) + ")";
}

// One line typed at the password prompt.
struct TypedPassword {
    std::string text;
    std::string refused;  // the key the prompt does not take, when one was typed
};

// Writes the prompt, then reads one line of key presses without echo, writing "*" for each
// character. Carriage return, line feed or the end of the input (a pipe, a closed terminal)
// ends it. At a terminal, Backspace and Delete take back the last character (all the bytes
// of a UTF-8 one) and its "*": without, the erase key became part of the password, one nobody
// could type at a login. Any other control key or escape sequence (Ctrl-U, Ctrl-W, an arrow)
// would edit the line in a shell but only add bytes here: the line is refused, read to its end
// all the same so that the rest of the password does not reach the shell (Ctrl-D ends it at
// once). Input that is not a terminal (a script's pipe) is taken byte for byte. Echo goes off
// before the prompt shows, so that keys typed at once never appear on the terminal; a signal
// that ends or stops the prompt gives the terminal back (PromptTerminal).
TypedPassword readPasswordWithoutEcho(const char* prompt) {
    const std::optional<termios> entry = PromptTerminal::begin();
    const bool terminal = entry.has_value();
    const cc_t terminalErase = terminal ? entry->c_cc[VERASE] : _POSIX_VDISABLE;
    std::cout << prompt << std::flush;
    TypedPassword typed;
    std::string& password = typed.text;
    auto add = [&password](char key) {
        password.push_back(key);
        if (lastCharacterStart(password) == password.size() - 1) {
            std::cout << '*' << std::flush;
        }
    };
    auto erase = [&password] {
        if (!password.empty()) {
            password.resize(lastCharacterStart(password));
            std::cout << "\b \b" << std::flush;
        }
    };
    auto refuse = [&typed](std::string key) {
        if (typed.refused.empty()) {
            typed.refused = std::move(key);
        }
    };
    // The escape sequence read so far: only the Delete key's is taken.
    std::string pending;
    for (;;) {
        char key = 0;
        ssize_t n = ::read(STDIN_FILENO, &key, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || key == '\r' || key == '\n') {
            if (!pending.empty()) {
                refuse("the Escape key");
            }
            break;
        }
        if (!terminal) {
            add(key);
            continue;
        }
        if (!pending.empty()) {
            pending.push_back(key);
            if (!kDeleteKey.starts_with(pending)) {
                refuse("an escape sequence (an arrow, Home, End or function key, or Escape)");
                pending.clear();
            } else if (pending == kDeleteKey) {
                pending.clear();
                if (typed.refused.empty()) {
                    erase();
                }
            }
            continue;
        }
        if (key == kEscape) {
            pending.assign(1, key);
        } else if (isEraseKey(key, terminalErase)) {
            if (typed.refused.empty()) {
                erase();
            }
        } else if (isControlByte(key)) {
            refuse(describeControlKey(key));
            if (key == kEndOfInputKey) {
                break;
            }
        } else if (typed.refused.empty()) {
            add(key);
        }
    }
    if (terminal) {
        PromptTerminal::end();
        // A star whose write a stop or its continuation interrupted (EINTR) is lost, but what
        // follows the prompt is written.
        std::cout.clear();
    }
    if (!typed.refused.empty()) {
        password.clear();
    }
    return typed;
}

void setWorkerAffinity(std::thread& thread, unsigned processor) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (processor >= CPU_SETSIZE) {
        return;
    }
    CPU_SET(processor, &set);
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
    tls_.reset();
    // The handlers hold what the routes use across requests (the proxy cache, whose waiting
    // requests hold executors of the contexts): they go while the contexts are still there.
    handlers_.reset();
    workerContexts_.clear();
}

unsigned ServerProcess::workerProcessor(size_t index, const std::vector<unsigned>& allowed) {
    // One processor each, not the first (i mod P) processors: that left worker 0 unpinned and
    // crowded every later worker onto the low processors while the high ones stayed idle. And
    // one the process may run on, not 0 to N-1 whatever it may use: under taskset, systemd's
    // CPUAffinity= or beside a second instance the workers went to processors the process
    // was meant to keep off.
    return allowed.empty() ? 0 : allowed[index % allowed.size()];
}

int ServerProcess::getWorkerThreadCount() const {
    int32_t workers = config_ ? config_->workers : 0;
    if (workers > 0) {
        return workers;
    }
    return processors_.empty() ? static_cast<int>(processorCount())
                               : static_cast<int>(processors_.size());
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
            TypedPassword typed = readPasswordWithoutEcho("Enter password: ");
            std::cout << std::endl;
            if (!typed.refused.empty()) {
                std::cerr << "Nothing was hashed: " << typed.refused
                          << " was typed, and the prompt takes characters, Backspace and Delete "
                             "only."
                          << std::endl;
                return 1;
            }
            const std::string& password = typed.text;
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
        // A check leaves no log file behind: the console shows what it has to say.
        config_ = loadServerConfig(configPath_,
                                   vm.count("test") ? LogStart::ConsoleOnly : LogStart::Files);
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
        prepareTLS();
        if (vm.count("test")) {
            LOG(LogLevel::Info, "Configuration file syntax is OK");
            return 0;
        }
        serving_.store(true);
        processors_ = allowedProcessors();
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
        workersRunning_ = true;
    }
    for (size_t i = 0; i < workerContexts_.size(); ++i) {
        auto context = workerContexts_[i];
        threads.emplace_back([context] { context->run(); });
        setWorkerAffinity(threads.back(), workerProcessor(i, processors_));
    }
    threads.emplace_back([this] { mainContext_.run(); });
    // Every listen socket has been accepting since startListeners, and now the threads that
    // serve them run.
    if (ready_) {
        ready_();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::unique_lock lock(stateMutex_);
    workersRunning_ = false;
    connectionsEnded_.wait(lock, [this] { return !endingConnections_; });
}

std::chrono::milliseconds ServerProcess::stopTime() {
    static const std::chrono::milliseconds time =
        millisecondsFromEnvironment("ZORVIK_STOP_MS", std::chrono::milliseconds(3000));
    return time;
}

void ServerProcess::stop() {
    // The stop's time counts from here, whatever waits on the way.
    const auto connectionsEnd = std::chrono::steady_clock::now() + stopTime() * 5 / 6;
    std::unique_lock lock(stateMutex_);
    if (stopRequested_) {
        return;
    }
    stopRequested_ = true;
    if (healthCheckerStarted_) {
        HealthChecker::instance().stop();
    }
    if (workersRunning_) {
        // The servers and contexts stay while endingConnections_ holds run() back.
        endingConnections_ = true;
        lock.unlock();
        endConnections(connectionsEnd);
        lock.lock();
        endingConnections_ = false;
        connectionsEnded_.notify_all();
    }
    for (auto& context : workerContexts_) {
        context->stop();
    }
    mainContext_.stop();
}

void ServerProcess::endConnections(std::chrono::steady_clock::time_point until) {
    // A worker with nothing else left to do runs on until its connections have ended.
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    for (auto& context : workerContexts_) {
        work.push_back(boost::asio::make_work_guard(*context));
    }
    auto open = [this] {
        const bool connections =
            std::any_of(servers_.begin(), servers_.end(),
                        [](const auto& server) { return server->openConnections() > 0; });
        return connections ||
               std::any_of(workerContexts_.begin(), workerContexts_.end(),
                           [](const auto& context) { return lingeringConnections(*context) > 0; });
    };
    do {
        // Asked again each round: a connection may have opened meanwhile (a handshake that
        // completed, a session that took over a request's connection).
        for (const auto& server : servers_) {
            server->endConnections();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (open() && std::chrono::steady_clock::now() < until);
}

void ServerProcess::prepareTLS() {
    // One set of TLS server contexts for every acceptor of every worker: a session resumes
    // whichever worker the kernel hands the resuming connection to.
    const bool anyTLS = std::any_of(config_->listenSockets.begin(), config_->listenSockets.end(),
                                    [](const ListenSocketConfig& socket) { return socket.tls; });
    tls_ = std::make_shared<const ServerTLSContexts>(*config_, anyTLS);
    // The server still starts (its other sockets, and virtual hosts with certificates of their
    // own, serve), but a handshake without such a host fails on these sockets: said for each,
    // at the check as at the start, not only in the error log.
    if (const std::string& fault = tls_->defaultContextFault(); !fault.empty()) {
        for (const ListenSocketConfig& socket : config_->listenSockets) {
            if (socket.tls) {
                LOG(LogLevel::Warning,
                    "TLS is off on listen socket {}:{} until its certificate is fixed (a "
                    "virtual host's own certificate still serves): {}",
                    socket.bindAddress, socket.port, fault);
            }
        }
    }
}

void ServerProcess::startListeners() {
    int workers = getWorkerThreadCount();
    if (!tls_) {
        prepareTLS();
    }
    const ServerSetup setup{.config = config_, .handlers = handlers_, .tls = tls_};
    for (const auto& socket : config_->listenSockets) {
        // One listening socket, which every worker accepts on through a descriptor of its own.
        auto listener = HTTPStreamingServer::openListener(mainContext_, socket);
        for (int i = 0; i < workers; ++i) {
            auto server = std::make_shared<HTTPStreamingServer>(*workerContexts_.at(i), socket,
                                                                setup, listener);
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
