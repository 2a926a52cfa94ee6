// The Ogg header reader as a source feeds it: the same growing block, passed again after
// every read. Whatever the bytes and however they arrive, it ends the same way as when it is
// given them all at once, never collects more than its limit, and only whole pages.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QuietLog.h"
#include "audio/OggHeaderReader.h"

namespace {

struct Outcome {
    bool complete = false;
    bool aborted = false;
    std::vector<uint8_t> pages;
    CodecKind codec = CodecKind::Uninitialized;
};

Outcome feed(const std::vector<uint8_t>& stream, const std::vector<size_t>& steps) {
    OggHeaderReader reader;
    Outcome outcome;
    size_t given = 0;
    size_t step = 0;
    while (true) {
        given =
            step < steps.size() ? std::min(stream.size(), given + steps[step++]) : stream.size();
        // An exact-size copy of the block so far, as the source's collection grows.
        const std::vector<uint8_t> block(stream.begin(), stream.begin() + static_cast<long>(given));
        bool abort = false;
        outcome.complete = reader.parse(block.data(), block.size(), abort);
        outcome.aborted = abort;
        if (outcome.complete || abort || given == stream.size()) {
            break;
        }
    }
    outcome.pages = reader.headerPages();
    outcome.codec = reader.codec();
    return outcome;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ogg fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quietLogging();
    FuzzedDataProvider in(data, size);
    std::vector<size_t> steps;
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 12);
    for (size_t i = 0; i < count; ++i) {
        steps.push_back(in.ConsumeIntegralInRange<size_t>(1, 2048));
    }
    const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();
    const Outcome whole = feed(stream, {});
    const Outcome stepwise = feed(stream, steps);
    for (const Outcome* o : {&whole, &stepwise}) {
        if (o->pages.size() > OggHeaderReader::kMaxHeaderBytes) {
            fail("collected more than the limit");
        }
        if (!o->pages.empty() && std::memcmp(o->pages.data(), "OggS", 4) != 0) {
            fail("collection does not start with a page");
        }
    }
    // Given everything at once the reader either ends or waits for more; fed step by step it
    // ends the same way once it has seen the same bytes.
    if (whole.complete != stepwise.complete || whole.aborted != stepwise.aborted ||
        whole.pages != stepwise.pages || whole.codec != stepwise.codec) {
        fail("fed step by step it ends otherwise than given all at once");
    }
    return 0;
}
