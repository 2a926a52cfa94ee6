#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Mean of the latest bandwidth samples. The ring holds 6 samples, but from the sixth sample
// on the running sum leaves out the oldest one held: the mean is then that of the newest 5.
// Before that it is the mean of every sample added.
class RollingAverage {
  public:
    static constexpr std::size_t capacity = 6;

    void add(int64_t sample);
    // 0 before the first sample.
    float average() const;

  private:
    std::array<float, capacity> samples_{};
    std::size_t oldest_ = 0;
    std::size_t size_ = 0;
    float sum_ = 0;
};

// The transmitted byte count of the interface named exactly `nic` in the text of the kernel's
// network statistics file ("/proc/net/dev": two title lines, then one line per interface,
// "name:" followed by 8 receive and 8 transmit counters). The name ends at the colon, which
// older kernels write with no blank before a wide first counter, so the counters are read
// after it. 0 when no line has that name, when its line is cut short or the counter is not a
// number; the last line of that name counts.
int64_t transmittedBytes(std::string_view netDev, std::string_view nic);

// Outgoing bandwidth from successive readings of an interface's transmit counter, one reading
// per check period. Not thread-safe: one owner feeds it.
class BandwidthMeter {
  public:
    explicit BandwidthMeter(std::chrono::milliseconds period = std::chrono::seconds(10));

    // Takes one reading (0: the counter could not be read, which is logged as a warning) and
    // returns the measured bandwidth in Mbit/s (bytes per second * 8 / 2^20), averaged over
    // the latest samples. A reading that fails, comes first, or lies below the one before (the
    // counter wrapped or the interface was made anew) repeats the previous sample, 0 at first.
    float addReading(int64_t transmitted);

  private:
    int64_t period_;  // milliseconds, at least 1
    int64_t previous_ = 0;
    int64_t current_ = 0;  // bytes per second
    RollingAverage average_;
};

// Whether the measured bandwidth is above a configured limit in Mbit/s: never when the limit
// is 0 or less; a measure equal to the limit is not above it.
bool exceedsBandwidthLimit(float measuredMbps, int64_t limitMbps);
