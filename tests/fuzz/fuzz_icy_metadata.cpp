// Titles as a source or an admin sends them, into the listeners' in-band blocks and the event
// stream: a block always has the layout its length byte says, its text is one StreamTitle field
// that no title can end early, and the event's JSON is valid UTF-8 JSON holding the title.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/IcyMetadata.h"
#include "audio/MetadataEvent.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view block) {
    std::fprintf(stderr, "icy fuzz: %s (%zu bytes)\n", what, block.size());
    std::abort();
}

void checkBlock(std::string_view block) {
    const size_t units = static_cast<uint8_t>(block.at(0));
    if (units == 0 || block.size() != units * 16 + 1) {
        fail("block size does not match its length byte", block);
    }
    const std::string_view body = block.substr(1);
    const size_t end = body.find('\0');
    if (end == std::string_view::npos) {
        fail("no zero byte after the text", block);
    }
    const std::string_view text = body.substr(0, end);
    if (text.substr(0, 13) != "StreamTitle='" || text.size() < 15 ||
        text.substr(text.size() - 2) != "';") {
        fail("text is not one StreamTitle field", block);
    }
    // A player's reading: the field runs to the first "';" after its opening apostrophe.
    if (text.find("';", 13) != text.size() - 2) {
        fail("the title ends its field early", block);
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            fail("control byte in the text", block);
        }
    }
    if (body.find_first_not_of('\0', end) != std::string_view::npos) {
        fail("padding is not all zero bytes", block);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view title(reinterpret_cast<const char*>(data), size);
    std::string block;
    IcyMetadata::buildBlock(title, block);
    checkBlock(block);

    IcyMetadata icy;
    const auto sent = icy.next(title);
    checkBlock(std::string_view(static_cast<const char*>(sent.data()), sent.size()));
    const auto again = icy.next(title);
    if (again.size() != 1 || *static_cast<const char*>(again.data()) != '\0') {
        fail("an unchanged title is not the single zero byte", block);
    }

    const std::string json = metadataJson(title);
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed["metadata"].is_string()) {
        fail("event JSON does not parse", json);
    }
    // Valid UTF-8 throughout (the JSON library's strict writer accepts it).
    (void)parsed.dump();
    if (json.back() != '\n' || json.find('\n') != json.size() - 1) {
        fail("event JSON is not one line", json);
    }
    const std::string event = metadataEventText(title);
    if (event.rfind("data: " + json + "id: ", 0) != 0 || event.substr(event.size() - 2) != "\n\n") {
        fail("event text has the wrong shape", event);
    }
    return 0;
}
