/*
 * Builds the server-sent event that carries a stream title, and holds the process-wide idle
 * timeout of event streams, read from the environment on first use and changeable afterwards
 * through setSseIdleTimeout.
 */
#include "audio/MetadataEvent.h"

#include <atomic>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/MarkupText.h"

std::string metadataJson(std::string_view title) {
    boost::property_tree::ptree tree;
    tree.put("metadata", validUtf8(title));
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    return std::move(out).str();
}

uint64_t fnv1a64(std::string_view bytes) {
    // The 64-bit FNV-1a offset basis and prime; each byte is XORed in before the multiply.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string metadataEventText(std::string_view title) {
    std::string json = metadataJson(title);
    // The JSON already ends with a line feed, so the id field starts its own line; the id hashes
    // the JSON, not the raw title.
    return fmt::format("data: {0}id: {1}\n\n", json, fnv1a64(json));
}

namespace {

std::atomic<int64_t>& idleTimeoutNanos() {
    static std::atomic<int64_t> timeout = [] {
        const char* text = std::getenv("ZORVIK_SSE_IDLE_TIMEOUT_MS");
        if (text != nullptr && *text != '\0') {
            char* end = nullptr;
            long long ms = std::strtoll(text, &end, 10);
            // Only a whole positive decimal is taken: "1500" gives 1.5 seconds, while "15x", "0"
            // or "-3" fall back to 25 seconds.
            if (end != text && *end == '\0' && ms > 0) {
                return std::chrono::nanoseconds(std::chrono::milliseconds(ms)).count();
            }
        }
        return std::chrono::nanoseconds(std::chrono::seconds(25)).count();
    }();
    return timeout;
}

}  // namespace

std::chrono::nanoseconds sseIdleTimeout() {
    return std::chrono::nanoseconds(idleTimeoutNanos().load(std::memory_order_relaxed));
}

void setSseIdleTimeout(std::chrono::nanoseconds timeout) {
    idleTimeoutNanos().store(timeout.count(), std::memory_order_relaxed);
}
