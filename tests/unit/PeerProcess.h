#pragma once

// Real peer processes for tests (python servers, tinyproxy, ...), each stopped by its own pid.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SpawnedProcess.h"

namespace testpeers {

class PeerProcess {
  public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { stop(); }

    // Starts argv[0] (searched in PATH) with stdout on a pipe and stderr to stderrPath.
    void start(const std::vector<std::string>& argv, const std::string& stderrPath = "/dev/null") {
        int fds[2];
        makeChildPipe(fds);
        try {
            pid_ = spawnProcess(argv, {.stdoutFd = fds[1], .stderrPath = stderrPath});
        } catch (...) {
            close(fds[0]);
            close(fds[1]);
            throw;
        }
        close(fds[1]);
        out_ = fds[0];
    }

    // One line of the child's stdout, waiting at most `timeout`; empty on time-out or end. A
    // Python peer can take well over ten seconds to start on a machine busy with builds.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::string line;
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{out_, POLLIN, 0};
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now())
                                            .count());
            if (poll(&p, 1, std::max(left, 1)) <= 0) {
                continue;
            }
            char c;
            if (read(out_, &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                return line;
            }
            line.push_back(c);
        }
        return {};
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) {
            close(out_);
            out_ = -1;
        }
    }

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The address 127.0.0.1:port.
inline sockaddr_in loopbackAddress(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// A port on 127.0.0.1 that was free a moment ago (for peers that need one given to them).
inline unsigned short freeLoopbackPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopbackAddress(0);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

// A port on 127.0.0.1 that nothing listens on, taken from below the kernel's ephemeral range:
// outgoing connections of tests running beside this one never take such a port, so it stays
// free for a peer started (or started again) on it later.
inline unsigned short freePortBelowEphemeralRange() {
    int low = 32768;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d", &low) != 1) {
            low = 32768;
        }
        std::fclose(range);
    }
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> ports(std::max(1024, low - 16384), low - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto port = static_cast<unsigned short>(ports(pick));
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopbackAddress(port);
        bool free = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(s);
        if (free) {
            return port;
        }
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

// Waits until something accepts TCP connections on 127.0.0.1:port.
inline bool waitForLoopbackPort(unsigned short port,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopbackAddress(port);
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(s);
        if (ok) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A fresh directory under the system temp dir, removed with the object.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvik-test-XXXXXX");
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A test CA and certificates signed by it, made with the openssl command line:
// ca.pem, server.pem/server.key for IP 127.0.0.1, other.pem/other.key for DNS other.test.
inline void makeTestCertificates(const std::filesystem::path& dir) {
    std::string d = dir.string();
    std::string script =
        "set -e; cd '" + d +
        "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Zorvik Test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
        "2>/dev/null; "
        "for n in server:IP:127.0.0.1 other:DNS:other.test; do "
        "name=${n%%:*}; san=${n#*:}; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $name.key "
        "-out $name.csr -subj \"/CN=$name\" 2>/dev/null; "
        "printf 'subjectAltName=%s\\n' \"$san\" > $name.ext; "
        "openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-out $name.pem -extfile $name.ext 2>/dev/null; done";
    if (std::system(script.c_str()) != 0) {
        throw std::runtime_error("making test certificates failed");
    }
}

// The test certificates above, made once per test program in a directory that lasts as long
// as the program does.
inline const TempDir& sharedTestCertificates() {
    static const TempDir* dir = [] {
        auto* d = new TempDir();
        makeTestCertificates(d->path());
        return d;
    }();
    return *dir;
}

}  // namespace testpeers
