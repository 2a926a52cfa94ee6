// The de-chunker of request and response bodies. Fed the same bytes in one piece or in pieces
// of any size, it gives the same payload and the same outcome (finished, malformed), never more
// payload than input, and never reads or writes outside the bytes it was given.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/ChunkedBodyDecoder.h"

namespace {

struct Outcome {
    std::string payload;
    bool malformed = false;
    bool finished = false;
};

// Decodes `body` fed in pieces of the given sizes (the rest in one piece), each piece in a
// buffer of its own so that the sanitizer sees any access outside it.
Outcome decodeInPieces(const std::string& body, const std::vector<size_t>& pieces) {
    ChunkedBodyDecoder decoder;
    Outcome outcome;
    size_t at = 0;
    size_t piece = 0;
    while (at < body.size() && !outcome.malformed && !decoder.finished()) {
        const size_t n =
            piece < pieces.size() ? std::min(pieces[piece++], body.size() - at) : body.size() - at;
        std::vector<char> buffer(body.begin() + static_cast<long>(at),
                                 body.begin() + static_cast<long>(at + n));
        bool malformed = false;
        const size_t payload = decoder.decode(buffer.data(), buffer.size(), malformed);
        if (payload > buffer.size() || decoder.consumed() > buffer.size() ||
            payload > decoder.consumed()) {
            std::fprintf(stderr, "chunked fuzz: %zu payload bytes from %zu consumed of %zu\n",
                         payload, decoder.consumed(), buffer.size());
            std::abort();
        }
        outcome.payload.append(buffer.data(), payload);
        outcome.malformed = malformed;
        at += decoder.consumed();
        if (!malformed && !decoder.finished() && decoder.consumed() != n) {
            std::fprintf(stderr, "chunked fuzz: stopped after %zu of %zu bytes mid-body\n",
                         decoder.consumed(), n);
            std::abort();
        }
    }
    outcome.finished = decoder.finished();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<size_t> pieces;
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 16);
    for (size_t i = 0; i < count; ++i) {
        pieces.push_back(in.ConsumeIntegralInRange<size_t>(0, 64));
    }
    const std::string body = in.ConsumeRemainingBytesAsString();
    const Outcome whole = decodeInPieces(body, {});
    const Outcome split = decodeInPieces(body, pieces);
    if (whole.payload != split.payload || whole.malformed != split.malformed ||
        whole.finished != split.finished) {
        std::fprintf(stderr, "chunked fuzz: pieces change the result (%zu/%d/%d vs %zu/%d/%d)\n",
                     whole.payload.size(), whole.malformed, whole.finished, split.payload.size(),
                     split.malformed, split.finished);
        std::abort();
    }
    return 0;
}
