#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "TempDirectory.h"

// Renders each case {"template": text, "data": object} with Jinja2 (tests/unit/jinja2_oracle.py)
// and returns one {"ok": true, "text": ...} or {"ok": false, "error": ...} per case, in order:
// the reference our renderer is compared with.
inline nlohmann::json renderWithJinja2(const nlohmann::json& cases) {
    TempDirectory dir("zorvik-jinja2");
    const std::string in = (dir.path() / "cases.json").string();
    const std::string out = (dir.path() / "results.json").string();
    std::ofstream(in) << cases.dump();
    const std::string command =
        "/usr/bin/python3 " ZORVIK_SOURCE_DIR "/tests/unit/jinja2_oracle.py " + in + " " + out;
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
    std::ifstream results(out, std::ios::binary);
    std::ostringstream text;
    text << results.rdbuf();
    return nlohmann::json::parse(text.str());
}
