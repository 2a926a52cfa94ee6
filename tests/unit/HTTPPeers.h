/*
 * Starts each peer on first use: a recording Python HTTP peer on a plain port, a TLS port and a
 * wrong-name TLS port, and a proxy with Basic auth. They share one temporary directory that holds
 * the test certificates, the record file, and the proxy's config and log. The single instance from
 * peers() caches each port, and zero means not started yet, so later calls start nothing. Each
 * HTTP peer appends one JSON line per request to the same record file, which records() and
 * fieldValues() read for assertions.
 */
#pragma once

// The recording python HTTP(S) peer (tests/peers/http_peer.py), tinyproxy with Basic auth and
// certificates from a test CA made at test time, shared by the tests of the outgoing clients.
// Peers are started on first use and stopped (by pid) when the test program ends.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <nlohmann/json.hpp>

#include "PeerProcess.h"

namespace testpeers {

inline const std::string proxyUser = "zorvik";
inline const std::string proxyPassword = "s3cret";

class HTTPPeers {
  public:
    using json = nlohmann::json;

    std::filesystem::path certDir() {
        // Certificates are made once per process, before the first TLS peer reads them.
        if (!certsMade_) {
            makeTestCertificates(dir_.path());
            certsMade_ = true;
        }
        return dir_.path();
    }
    std::filesystem::path recordFile() const { return dir_.path() / "requests.jsonl"; }

    unsigned short plainPort() { return startHTTPPeer(plain_, plainPort_, ""); }
    unsigned short tlsPort() { return startHTTPPeer(tls_, tlsPort_, "server"); }
    unsigned short otherNamePort() { return startHTTPPeer(otherName_, otherNamePort_, "other"); }

    unsigned short proxyPort() {
        if (proxyPort_ == 0) {
            unsigned short port = freeLoopbackPort();
            std::filesystem::path conf = dir_.path() / "tinyproxy.conf";
            // Written before the proxy starts so it reads this config; the BasicAuth line takes
            // proxyUser and proxyPassword, the credentials tests must send.
            std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 10\n"
                                << "MaxClients 20\nLogLevel Info\nBasicAuth " << proxyUser << " "
                                << proxyPassword << "\n";
            proxy_.start({"tinyproxy", "-d", "-c", conf.string()},
                         (dir_.path() / "tinyproxy.log").string());
            // proxyPort_ stays zero unless the proxy is listening, so a failed start throws
            // instead of caching a dead port.
            if (!waitForLoopbackPort(port)) {
                throw std::runtime_error("tinyproxy did not start");
            }
            proxyPort_ = port;
        }
        return proxyPort_;
    }

    // The recorded requests whose target contains pathPart, in arrival order.
    std::vector<json> records(const std::string& pathPart) {
        std::vector<json> out;
        std::ifstream in(recordFile());
        for (std::string line; std::getline(in, line);) {
            // Each line is one JSON object; a line that is not valid JSON makes parse throw.
            json r = json::parse(line);
            if (r["target"].get<std::string>().find(pathPart) != std::string::npos) {
                out.push_back(r);
            }
        }
        return out;
    }

  private:
    // Starts the peer and reads its first output line, which must be PORT followed by the bound
    // port, e.g. "PORT 41234" gives substr(5) "41234". An empty certName serves plain HTTP;
    // otherwise certName.pem and certName.key from certDir are passed.
    unsigned short startHTTPPeer(PeerProcess& peer, unsigned short& port,
                                 const std::string& certName) {
        if (port == 0) {
            std::vector<std::string> argv = {
                "/usr/bin/python3", std::string(ZORVIK_SOURCE_DIR) + "/tests/peers/http_peer.py",
                "--record", recordFile().string()};
            if (!certName.empty()) {
                auto dir = certDir();
                argv.insert(argv.end(), {"--cert", (dir / (certName + ".pem")).string(), "--key",
                                         (dir / (certName + ".key")).string()});
            }
            peer.start(argv);
            std::string line = peer.readLine();
            if (line.rfind("PORT ", 0) != 0) {
                throw std::runtime_error("http peer did not start");
            }
            port = static_cast<unsigned short>(std::stoi(line.substr(5)));
        }
        return port;
    }

    TempDir dir_;
    bool certsMade_ = false;
    PeerProcess plain_, tls_, otherName_, proxy_;
    unsigned short plainPort_ = 0, tlsPort_ = 0, otherNamePort_ = 0, proxyPort_ = 0;
};

inline HTTPPeers& peers() {
    static HTTPPeers instance;
    return instance;
}

// Values of a recorded request's field, by name in any case.
inline std::vector<std::string> fieldValues(const nlohmann::json& record, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& pair : record["headers"]) {
        // Headers are recorded as name-value pairs, so each repeat of a field adds one value.
        if (boost::iequals(pair[0].get<std::string>(), name)) {
            out.push_back(pair[1].get<std::string>());
        }
    }
    return out;
}

}  // namespace testpeers
