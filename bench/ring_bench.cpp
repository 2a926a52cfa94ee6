// Audio ring benchmark: one writer and many frame-synced readers on one ring, as a mount with
// a crowd of listeners. Prints one JSON line. Built only on request:
//   cmake --build build --target ring_bench && build/ring_bench [readers] [threads] [seconds]
//       [kbps] [paced]
// paced = 1: the writer writes kbps of MP3-like frames in 100 ms steps and every reader reads
//            once per 300 ms (the listener pacing); the figure that matters is CPU seconds per
//            wall second.
// paced = 0: writer and readers run flat out; the figures are bytes per second.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "audio/AudioFormat.h"
#include "audio/ReaderStartMode.h"
#include "audio/StreamAudioBuffer.h"
#include "audio/StreamAudioBufferReader.h"

namespace {

// MPEG 1 Layer III, 128 kbps, 44100 Hz frames (417 bytes, 418 with padding).
std::vector<uint8_t> makeMp3(size_t frames) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < frames; ++i) {
        const bool padded = i % 3 == 0;
        const size_t length = padded ? 418 : 417;
        out.push_back(0xFF);
        out.push_back(0xFB);
        out.push_back(padded ? 0x92 : 0x90);
        out.push_back(0x64);
        for (size_t j = 4; j < length; ++j) {
            out.push_back(static_cast<uint8_t>((i + j) & 0x7F));
        }
    }
    return out;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t readers = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const size_t threads = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4;
    const double seconds = argc > 3 ? std::strtod(argv[3], nullptr) : 5.0;
    const int kbps = argc > 4 ? std::atoi(argv[4]) : 128;
    const bool paced = argc > 5 ? std::atoi(argv[5]) != 0 : true;

    const std::vector<uint8_t> stream = makeMp3(20000);
    auto ring = std::make_shared<StreamAudioBuffer>(128000);
    ring->write(stream.data(), 64000);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> readBytes{0};
    std::atomic<uint64_t> readCalls{0};
    std::atomic<uint64_t> laps{0};
    uint64_t written = 64000;

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const double cpuStart = cpuSeconds();

    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<std::unique_ptr<StreamAudioBufferReader>> mine;
            for (size_t r = t; r < readers; r += threads) {
                mine.push_back(
                    std::make_unique<StreamAudioBufferReader>(ring, ReaderStartMode::Medium));
                mine.back()->syncToFrame(AudioFormat::MPEG, kbps);
            }
            std::vector<uint8_t> buffer(16384);
            uint64_t bytes = 0;
            uint64_t calls = 0;
            auto next = clock::now();
            while (!stop.load(std::memory_order_relaxed)) {
                for (auto& reader : mine) {
                    bytes += reader->read(buffer.data(), buffer.size());
                    ++calls;
                }
                if (paced) {
                    next += std::chrono::milliseconds(300);
                    std::this_thread::sleep_until(next);
                }
            }
            uint64_t lapped = 0;
            for (auto& reader : mine) {
                lapped += reader->lapCount();
            }
            readBytes += bytes;
            readCalls += calls;
            laps += lapped;
        });
    }

    const size_t step = paced ? static_cast<size_t>(kbps) * 1000 / 8 / 10 : 4096;
    size_t at = 64000 % stream.size();
    auto next = clock::now();
    while (std::chrono::duration<double>(clock::now() - start).count() < seconds) {
        size_t n = step;
        while (n > 0) {
            const size_t piece = std::min(n, stream.size() - at);
            ring->write(stream.data() + at, piece);
            at = (at + piece) % stream.size();
            n -= piece;
        }
        written += step;
        if (paced) {
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        } else {
            // A source writes once per socket read; without a pause the writer would retake
            // the lock before the readers get it.
            std::this_thread::yield();
        }
    }
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }
    const double wall = std::chrono::duration<double>(clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    std::printf(
        "{\"readers\": %zu, \"threads\": %zu, \"paced\": %s, \"kbps\": %d, \"wall_s\": %.3f, "
        "\"cpu_s_per_wall_s\": %.4f, \"written_bytes_per_s\": %.0f, \"read_bytes_per_s\": %.0f, "
        "\"reads_per_s\": %.0f, \"laps\": %llu}\n",
        readers, threads, paced ? "true" : "false", kbps, wall, cpu / wall,
        static_cast<double>(written) / wall, static_cast<double>(readBytes.load()) / wall,
        static_cast<double>(readCalls.load()) / wall, static_cast<unsigned long long>(laps.load()));
    return 0;
}
