// A request head as a client sends it: the empty lines before it passed over as the reader
// does, the request line through the classifier (method, path,
// query, aliases, an absolute target), the header block into the header map and its body
// framing, the Host rules, the query string into parameters and the keep-alive decision. Never
// a crash; what comes out holds together, and a framing that is not refused as ambiguous is the
// one the header map says.

#include <algorithm>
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
#include "frontend/HTTPUtil.h"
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
            if (coding != headers.end() || length == headers.end()) {
                fail("the header map's Content-Length is not the framing's");
            }
            // A length too large to count is framed as the largest one.
            if (const ContentLength value = parseContentLengthValue(length->second);
                value.kind == ContentLengthKind::Invalid ||
                (value.kind == ContentLengthKind::Valid ? value.length : UINT64_MAX) !=
                    framing.length) {
                fail("the header map's Content-Length is not the framing's");
            }
            return;
        case BodyFraming::Chunked:
            if (length != headers.end() || coding == headers.end() ||
                toLowerASCII(coding->second) != "chunked") {
                fail("the header map's Transfer-Encoding is not the framing's");
            }
            return;
        case BodyFraming::UnsupportedCoding:
            if (length != headers.end() || coding == headers.end()) {
                fail("a coding refused as unsupported is not in the header map");
            }
            return;
    }
}

// The host of an authority is the text it starts with; an absolute target's parts lie in it.
void checkHostParts(std::string_view line, const HeaderMap& headers) {
    for (std::string_view token : splitCompress(line, ' ')) {
        if (const auto absolute = splitAbsoluteTarget(token)) {
            if (token.find(absolute->authority) == std::string_view::npos ||
                (absolute->rest != "/" && !token.ends_with(absolute->rest))) {
                fail("an absolute target's parts are not in it");
            }
            if (const auto host = hostOfAuthority(absolute->authority);
                host && !absolute->authority.starts_with(*host)) {
                fail("the host of an authority is not at its start");
            }
        }
    }
    if (const auto field = headers.find("host"); field != headers.end()) {
        if (const auto host = hostOfAuthority(field->second);
            host && !std::string_view(field->second).starts_with(*host)) {
            fail("the host of the Host field is not at its start");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quietLogging();
    static boost::asio::io_context io;
    static const auto server =
        std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig("127.0.0.1", 0, false),
                                              std::make_shared<const ServerConfig>(), nullptr);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The reader passes over a few empty lines before the request line; a line still empty
    // after them is read as the request line.
    const EmptyLines empty = leadingEmptyLines(input, kIgnoredEmptyLines);
    if (empty.bytes > empty.lines * 2 || empty.lines > kIgnoredEmptyLines) {
        fail("more passed over than the empty lines asked for");
    }
    input.remove_prefix(empty.bytes);
    if (empty.lines < kIgnoredEmptyLines &&
        (input.starts_with("\n") || input.starts_with("\r\n"))) {
        fail("an empty line left before the request line");
    }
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
    const RequestFraming framing = readRequestFraming(block);
    checkFraming(framing, factory->headers());
    // A head that is not refused holds no control byte that readers take differently.
    for (const auto& [name, value] : factory->headers()) {
        if (framing.kind != BodyFraming::Ambiguous &&
            (std::any_of(name.begin(), name.end(), isForbiddenFieldByte) ||
             std::any_of(value.begin(), value.end(), isForbiddenFieldByte))) {
            fail("a control byte in a header field that was not refused");
        }
    }
    checkHostParts(line, factory->headers());
    for (RequestProtocol protocol : {RequestProtocol::HTTP10, RequestProtocol::HTTP11}) {
        const HostRule rule = checkHostRule(block, protocol, std::nullopt);
        if (rule == HostRule::Missing && factory->headers().count("host") != 0) {
            fail("a Host field in the header map of a request said to have none");
        }
    }
    const std::string connection = joinedFieldValues(block, "connection");
    if (asksToKeepAlive(connection) &&
        toLowerASCII(connection).find("keep-alive") == std::string::npos) {
        fail("kept alive without asking");
    }
    factory->parseQueryString();
    factory->detectKeepAlive();
    return 0;
}
