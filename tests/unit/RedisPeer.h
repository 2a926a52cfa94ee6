#pragma once

// A real redis-server on 127.0.0.1 with a password, for tests of the Redis statistics, and
// redis-cli as an independent view of what the server holds.

#include <signal.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "PeerProcess.h"

namespace testpeers {

class RedisPeer {
  public:
    // port 0: a free one (another one when it is taken before the server binds it). The
    // server starts at once unless start is false.
    explicit RedisPeer(std::string password, unsigned short port = 0, bool start = true)
        : password_(std::move(password)), port_(port != 0 ? port : freePortBelowEphemeralRange()) {
        for (int attempt = 1; start; ++attempt) {
            try {
                this->start();
                return;
            } catch (const std::runtime_error&) {
                if (port != 0 || attempt == 5) {
                    throw;
                }
                port_ = freePortBelowEphemeralRange();
            }
        }
    }
    ~RedisPeer() { stop(); }
    RedisPeer(const RedisPeer&) = delete;
    RedisPeer& operator=(const RedisPeer&) = delete;

    unsigned short port() const { return port_; }

    // Starts the server on port() (again, after stop() or kill()); throws when it does not
    // answer.
    void start() {
        stop();
        process_ = std::make_unique<PeerProcess>();
        process_->start(
            {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
             "--requirepass", password_, "--save", "", "--appendonly", "no", "--dir",
             dir_.path().string(), "--daemonize", "no", "--loglevel", "warning", "--logfile", ""},
            (dir_.path() / "redis.stderr").string());
        if (!waitForLoopbackPort(port_) || cli({"PING"}) != "PONG") {
            stop();
            throw std::runtime_error("redis-server did not start on port " + std::to_string(port_));
        }
    }

    // SIGSTOP: the kernel still accepts connections and bytes, nothing answers.
    void pause() { signal(SIGSTOP); }
    void resume() { signal(SIGCONT); }
    // SIGKILL: the kernel closes its connections.
    void kill() {
        signal(SIGKILL);
        stop();
    }

    void stop() {
        if (process_) {
            resume();  // a stopped process would not act on SIGTERM
            process_->stop();
            process_.reset();
        }
    }

    // Runs one redis-cli command (arguments passed as they are, any bytes) and returns the
    // first line of its output.
    std::string cli(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {
            "redis-cli",           "-h", "127.0.0.1", "-p",
            std::to_string(port_), "-a", password_,   "--no-auth-warning"};
        argv.insert(argv.end(), args.begin(), args.end());
        PeerProcess cliProcess;
        cliProcess.start(argv);
        return cliProcess.readLine();
    }

  private:
    void signal(int number) {
        if (process_ && process_->pid() > 0) {
            ::kill(process_->pid(), number);
        }
    }

    std::string password_;
    unsigned short port_;
    TempDir dir_;
    std::unique_ptr<PeerProcess> process_;
};

}  // namespace testpeers
