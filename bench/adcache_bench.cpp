// Ad cache eviction benchmark: asks the cache (500 entries) for N distinct ad URLs whose
// downloads never get to run (the io_context is not run), so that past the 500th every new URL
// evicts an entry a download still holds, as a burst of ad lists naming thousands of URLs does.
// Prints one JSON line with the time all the requests took. Built only on request:
//   cmake --build build --target adcache_bench && build/adcache_bench [urls] [directory]
// The directory (default: a new one under /tmp) must be one the cache may clean.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "ads/AdManager.h"

int main(int argc, char** argv) {
    const int urls = argc > 1 ? std::atoi(argv[1]) : 20000;
    std::string directory = argc > 2 ? argv[2] : std::string();
    if (directory.empty()) {
        directory = (std::filesystem::temp_directory_path() / "adcache_bench").string();
        std::filesystem::create_directories(directory);
    }
    boost::asio::io_context io;
    strand_t strand(io.get_executor());
    auto context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    AdManager cache(AdCacheSettings{.directory = directory});
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < urls; ++i) {
        cache.getAd(strand, context, "http://127.0.0.1:9/ad.mp3?n=" + std::to_string(i),
                    [](const std::string&) {});
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    std::printf("{\"urls\": %d, \"capacity\": 500, \"get_ad_total_ms\": %.1f}\n", urls, ms);
    std::fflush(stdout);
    // The downloads that never ran are not taken down one by one.
    std::_Exit(0);
}
