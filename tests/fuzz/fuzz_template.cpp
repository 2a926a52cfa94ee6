// The template renderer with any template text and any data: it answers with a rendered text
// or its own TemplateError, never another exception, a crash or a runaway.

#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "QuietLog.h"
#include "frontend/TemplateRenderer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quietLogging();
    static const TemplateRenderer renderer;
    static const nlohmann::json fixed = [] {
        auto d = nlohmann::json::parse(R"({
            "name": "World", "n": 3, "f": 1.5, "t": true, "z": null,
            "xs": [1, "two", {"k": "v"}, [3]], "o": {"a": 1, "b": {"c": "deep"}, "ice-x": 2},
            "streams": [{"mount": "/a&b", "listeners": 3, "title": "<i>x</i>"}]})");
        d["bad"] = "\xb4\xff";
        d["o"]["\xc3"] = "odd key";
        return d;
    }();
    // Template text, then (after a zero byte) the data as JSON.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t zero = input.find('\0');
    nlohmann::json values = fixed;
    if (zero != std::string_view::npos) {
        values = nlohmann::json::parse(input.substr(zero + 1), nullptr, false);
        if (values.is_discarded()) {
            values = fixed;
        }
    }
    try {
        (void)renderer.render(input.substr(0, zero), values);
    } catch (const TemplateError&) {
    }
    return 0;
}
