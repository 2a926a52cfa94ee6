// A request head as a client sends it: the request line through the classifier (method, path,
// query, aliases), the header block into the header map and its body framing, the query string
// into parameters and the keep-alive decision. Never a crash; what comes out holds together,
// and a framing that is not refused as ambiguous is the one the header map says.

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
#include "frontend/RequestFraming.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "request fuzz: %s\n", what);
    std::abort();
}

// Whatever framing is not refused must be the one the handlers find in the header map.
void checkFraming(const RequestFraming& framing, const HeaderMap& headers) {
    const auto length = headers.find("content-length");
    const auto coding = headers.find("transfer-encoding");
    switch (framing.kind) {
        case BodyFraming::Ambiguous:
            return;
        case BodyFraming::None:
            if (length != headers.end() || coding != headers.end()) {
                fail("a framing field in the header map of a request without a body");
            }
            return;
        case BodyFraming::ContentLength:
            if (coding != headers.end() || length == headers.end() ||
                length->second.find_first_not_of("0123456789") != std::string::npos ||
                std::stoull(length->second) != framing.length) {
                fail("the header map's Content-Length is not the framing's");
            }
            return;
        case BodyFraming::Chunked:
            if (length != headers.end() || coding == headers.end() ||
                toLowerASCII(coding->second) != "chunked") {
                fail("the header map's Transfer-Encoding is not the framing's");
            }
            return;
    }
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
    std::string_view block = lineEnd == input.npos ? std::string_view{} : input.substr(lineEnd + 1);
    // The reader hands on the header block through its blank line, never what follows it.
    const size_t blockEnd = findHeaderBlockEnd(block);
    if (blockEnd != block.npos) {
        block = block.substr(0, blockEnd);
    }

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
    checkFraming(readRequestFraming(block), factory->headers());
    factory->parseQueryString();
    factory->detectKeepAlive();
    return 0;
}
