/*
 * Turns the kernel's network statistics text into one interface's transmit counter, and successive
 * counter readings into outgoing bandwidth. addReading derives bytes per second from the rise
 * since the previous reading, feeds that sample to RollingAverage and scales the mean to Mbit/s.
 * Unparsable text yields 0, which addReading takes as an unreadable counter.
 */
#include "admin/BandwidthMeter.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "foundation/HeaderFields.h"
#include "logger/Logger.h"

namespace {

// Counters are separated by runs of blanks and tabs.
std::vector<std::string_view> splitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    // Trimmed first so that leading or trailing blanks add no empty field; compressing tokens
    // likewise makes "1   2" two fields.
    text = trimWhitespace(text);
    if (!text.empty()) {
        boost::algorithm::split(fields, text, boost::algorithm::is_any_of(" \t"),
                                boost::algorithm::token_compress_on);
    }
    return fields;
}

int64_t parseCount(std::string_view text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [last, ec] = std::from_chars(text.data(), end, value);
    // Empty text, trailing characters or a value out of range all give 0.
    return ec == std::errc() && last == end ? value : 0;
}

}  // namespace

void RollingAverage::add(int64_t sample) {
    const auto value = static_cast<float>(sample);
    if (size_ == capacity) {
        samples_[oldest_] = value;
        oldest_ = (oldest_ + 1) % capacity;
    } else {
        samples_[(oldest_ + size_) % capacity] = value;
        ++size_;
    }
    // After samples 1 to 6 the sum leaves out the 1: 20 over 5 counted, mean 4. Adding 7
    // overwrites the 1 and moves oldest_ onto the 2, which is subtracted, leaving 3 to 7, sum 25.
    if (size_ == capacity) {
        sum_ -= samples_[oldest_];
    }
    sum_ += value;
}

float RollingAverage::average() const {
    if (size_ == 0) {
        return 0;
    }
    const std::size_t counted = size_ == capacity ? size_ - 1 : size_;
    return sum_ / static_cast<float>(counted);
}

int64_t transmittedBytes(std::string_view netDev, std::string_view nic) {
    // Counters after the name: 8 receive, then the transmitted bytes.
    constexpr std::size_t transmittedField = 8;
    constexpr std::size_t minimumFields = 10;
    std::string_view taken;
    while (!netDev.empty()) {
        const std::size_t lineEnd = netDev.find('\n');
        const std::string_view line = netDev.substr(0, lineEnd);
        netDev.remove_prefix(lineEnd == std::string_view::npos ? netDev.size() : lineEnd + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || trimWhitespace(line.substr(0, colon)) != nic) {
            continue;
        }
        const std::vector<std::string_view> counters = splitFields(line.substr(colon + 1));
        if (counters.size() >= minimumFields) {
            // The ninth counter is the first transmit one; a shorter line leaves an earlier match
            // standing.
            taken = counters[transmittedField];
        }
    }
    return parseCount(taken);
}

// Clamped so that addReading never divides by zero.
BandwidthMeter::BandwidthMeter(std::chrono::milliseconds period)
    : period_(std::max<int64_t>(1, period.count())) {}

float BandwidthMeter::addReading(int64_t transmitted) {
    if (transmitted == 0) {
        LOG(LogLevel::Warning, "Health checker: Unable to read bandwidth (bytes transmitted)");
    } else if (transmitted > 0 && previous_ > 0 && transmitted >= previous_) {
        // Bytes per second over the nominal period, truncated; split so that no product
        // overflows.
        const int64_t delta = transmitted - previous_;
        // For a delta of 12345 bytes over 10000 ms: 1 * 1000 + 2345 * 1000 / 10000 = 1000 + 234 =
        // 1234 bytes per second.
        current_ = delta / period_ * 1000 + delta % period_ * 1000 / period_;
    }
    // After a failed reading previous_ is 0, so the next reading again repeats the sample; after a
    // drop the lower value becomes the base.
    previous_ = transmitted;
    average_.add(current_);
    // * 8 bits / 2^20.
    return static_cast<float>(static_cast<double>(average_.average()) * 0x1p-17);
}

bool exceedsBandwidthLimit(float measuredMbps, int64_t limitMbps) {
    return limitMbps > 0 && measuredMbps > static_cast<float>(limitMbps);
}
