#pragma once

#include <string>

// Load generator selected by --bench: opens many streaming GETs to one URL.
class Benchmark {
  public:
    Benchmark() = default;

    // Blocks while the benchmark runs.
    void run(const std::string& url, const std::string& bindAddress, int concurrency);
};
