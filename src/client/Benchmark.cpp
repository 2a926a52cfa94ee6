#include "client/Benchmark.h"

#include "logger/Logger.h"

void Benchmark::run(const std::string& url, const std::string& bindAddress, int concurrency) {
    (void)bindAddress;
    (void)concurrency;
    (void)url;
    LOG(4, "Benchmark mode is not available in this build.");
}
