// A request head as a client sends it: the request line through the classifier (method, path,
// query, aliases), the header block into the header map, the query string into parameters and
// the keep-alive decision. Never a crash; what comes out holds together.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "QuietLog.h"
#include "foundation/HeaderFields.h"
#include "foundation/ServerConfig.h"
#include "frontend/HTTPSessionFactory.h"
#include "frontend/HTTPStreamingServer.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "request fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quietLogging();
    static boost::asio::io_context io;
    static const auto server =
        std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig("127.0.0.1", 0, false),
                                              std::make_shared<const ServerConfig>(), nullptr);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t lineEnd = input.find('\n');
    const std::string_view line =
        input.substr(0, lineEnd == input.npos ? input.size() : lineEnd + 1);
    const std::string_view block =
        lineEnd == input.npos ? std::string_view{} : input.substr(lineEnd + 1);

    tls_socket_t socket(io, nullptr, false);
    auto factory = std::make_shared<HTTPSessionFactory>(std::move(socket), server.get(), nullptr);
    const HTTPRequestType type = factory->parseRequestLine(line);
    if (static_cast<int>(type) < 0 || static_cast<int>(type) > 18) {
        fail("request class out of range");
    }
    if (factory->path().empty() || factory->path()[0] != '/') {
        fail("path does not start with '/'");
    }
    parseHeaderBlock(block, factory->headers());
    for (const auto& [name, value] : factory->headers()) {
        if (name != toLowerASCII(name)) {
            fail("header name not lower-cased");
        }
        if (trimWhitespace(name) != name || trimWhitespace(value) != value) {
            fail("header name or value not trimmed");
        }
    }
    factory->parseQueryString();
    factory->detectKeepAlive();
    return 0;
}
