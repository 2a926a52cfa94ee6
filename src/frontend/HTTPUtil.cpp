#include "frontend/HTTPUtil.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <map>

namespace {

const std::map<std::string, std::string>& mimeTypesByExtension() {
    static const std::map<std::string, std::string> table{
        {".txt", "text/plain"},    {".html", "text/html"},      {".css", "text/css"},
        {".xml", "text/xml"},      {".gif", "image/gif"},       {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},   {".png", "image/png"},       {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"}, {".m3u8", "audio/mpegurl"},  {".m3u", "audio/mpegurl"},
        {".ts", "video/MP2T"},     {".pls", "audio/x-scpls"},   {".mp3", "audio/mpeg"},
        {".aac", "audio/aac"},     {".ogg", "application/ogg"}, {".opus", "audio/opus"},
        {".mp4", "video/mp4"},
    };
    return table;
}

const std::map<std::string, std::string>& extensionsByContentType() {
    static const std::map<std::string, std::string> table{
        {"audio/aac", "aac"},
        {"audio/mpeg", "mp3"},
        {"video/MP2T", "ts"},
        {"audio/mpegurl", "m3u8"},
    };
    return table;
}

}  // namespace

const std::string& lookupMIMEType(const std::string& extension) {
    static const std::string fallback = "application/octet-stream";
    const auto& table = mimeTypesByExtension();
    auto it = table.find(extension);
    return it == table.end() ? fallback : it->second;
}

const std::string& extensionForContentType(const std::string& contentType) {
    static const std::string fallback = "unknown";
    const auto& table = extensionsByContentType();
    auto it = table.find(contentType);
    return it == table.end() ? fallback : it->second;
}

std::string stripContentTypeParameters(const std::string& contentType) {
    size_t start = 0;
    while (start <= contentType.size()) {
        size_t end = contentType.find(';', start);
        if (end == std::string::npos) {
            end = contentType.size();
        }
        if (end > start) {
            std::string_view part(contentType.data() + start, end - start);
            if (part.find("charset") == std::string_view::npos) {
                return std::string(part);
            }
        }
        start = end + 1;
    }
    return contentType;
}

std::string formatHTTPDate(long long secondsSinceEpoch) {
    std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[96];
    // Two-digit day: the HTTP date form (IMF-fixdate) has no space-padded day.
    size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(buffer, n);
}

namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Reads a fixed-width field of a date off the front of `text`.
class DateReader {
  public:
    explicit DateReader(std::string_view text) : text_(text) {}

    bool literal(std::string_view expected) {
        if (!text_.starts_with(expected)) {
            return false;
        }
        text_.remove_prefix(expected.size());
        return true;
    }
    template <std::size_t N>
    bool oneOf(const std::array<std::string_view, N>& names, int* index = nullptr) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                if (index != nullptr) {
                    *index = static_cast<int>(i);
                }
                return true;
            }
        }
        return false;
    }
    // `width` decimal digits; a leading space stands for a zero when `spacePadded`.
    bool number(std::size_t width, int& value, bool spacePadded = false) {
        if (text_.size() < width) {
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const char c = text_[i];
            if (spacePadded && i == 0 && c == ' ') {
                continue;
            }
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        text_.remove_prefix(width);
        return true;
    }
    bool time(int& hour, int& minute, int& second) {
        return number(2, hour) && literal(":") && number(2, minute) && literal(":") &&
               number(2, second);
    }
    bool atEnd() const { return text_.empty(); }

  private:
    std::string_view text_;
};

}  // namespace

std::optional<int64_t> parseHTTPDate(std::string_view text, int64_t nowSeconds) {
    namespace chrono = std::chrono;
    int day = 0;
    int month = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool read = false;
    if (DateReader imf(text); imf.oneOf(kDayNames) && imf.literal(", ")) {
        read = imf.number(2, day) && imf.literal(" ") && imf.oneOf(kMonthNames, &month) &&
               imf.literal(" ") && imf.number(4, year) && imf.literal(" ") &&
               imf.time(hour, minute, second) && imf.literal(" GMT") && imf.atEnd();
    } else if (DateReader rfc850(text); rfc850.oneOf(kLongDayNames) && rfc850.literal(", ")) {
        read = rfc850.number(2, day) && rfc850.literal("-") && rfc850.oneOf(kMonthNames, &month) &&
               rfc850.literal("-") && rfc850.number(2, year) && rfc850.literal(" ") &&
               rfc850.time(hour, minute, second) && rfc850.literal(" GMT") && rfc850.atEnd();
        if (read) {
            // The century that puts the year no more than 50 years after now.
            const chrono::sys_seconds now{chrono::seconds(nowSeconds)};
            const int nowYear =
                static_cast<int>(chrono::year_month_day(chrono::floor<chrono::days>(now)).year());
            year += nowYear - nowYear % 100;
            if (year > nowYear + 50) {
                year -= 100;
            }
        }
    } else if (DateReader ansi(text); ansi.oneOf(kDayNames) && ansi.literal(" ")) {
        // The asctime form.
        read = ansi.oneOf(kMonthNames, &month) && ansi.literal(" ") && ansi.number(2, day, true) &&
               ansi.literal(" ") && ansi.time(hour, minute, second) && ansi.literal(" ") &&
               ansi.number(4, year) && ansi.atEnd();
    }
    // A leap second (60) is the second after 59, as the clock counts it.
    if (!read || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const chrono::year_month_day date{chrono::year(year),
                                      chrono::month(static_cast<unsigned>(month + 1)),
                                      chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) {
        return std::nullopt;
    }
    const auto midnight = chrono::sys_days(date).time_since_epoch();
    return chrono::duration_cast<chrono::seconds>(midnight).count() + hour * 3600 + minute * 60 +
           second;
}

std::string formatHTTPDate() {
    // The text changes once a second; every reply head needs it, so keep the last one per
    // thread.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cachedText;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cachedText = formatHTTPDate(static_cast<long long>(now));
        cachedSecond = now;
    }
    return cachedText;
}

std::vector<std::string_view> splitCompress(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
        while (start < text.size() && text[start] == sep) {
            ++start;
        }
    }
    return parts;
}
