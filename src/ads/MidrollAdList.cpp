/*
 * Checks an ad list document element by element into MidrollAdEntries with running offsets, then
 * starts the sink's break and hands the entries to a new AdInserter. readAds stops at the first
 * problem and puts its reason in error; readMidrollAdList then empties the ads, so a refused list
 * never yields a partial break. The break starts before the inserter, so ads that are ready at
 * once count their slots from its start.
 */
#include "ads/MidrollAdList.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ads/AdInserter.h"
#include "ads/AdManager.h"
#include "client/LogSafeURL.h"
#include "foundation/ServerConfig.h"
#include "foundation/URI.h"
#include "logger/Logger.h"

namespace {

// "duration_msec" is read as an int (12000.7 counts as 12000); a slot that is negative or
// does not fit makes the list's offsets meaningless, so it refuses the list.
std::optional<int32_t> readDuration(const nlohmann::json& value) {
    // Strings, booleans and null are refused; integers and floats both pass.
    if (!value.is_number()) {
        return std::nullopt;
    }
    // Read as double so 12000.7 and 1e20 both arrive here; the bound below refuses 1e20, and the
    // cast truncates 12000.7 to 12000.
    const double d = value.get<double>();
    // -0.5 is refused by d < 0 even though the cast would give 0.
    if (!std::isfinite(d) || d < 0 || d > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(d);
}

}  // namespace

int32_t MidrollAdList::totalDurationMsec() const {
    // Offsets are contiguous, so the last ad's end is the total: slots of 15000 and 30000 give
    // offsets 0 and 15000, total 45000. readAds keeps that sum within int32.
    return ads.empty() ? 0 : ads.back().offsetMsec + ads.back().durationMsec;
}

namespace {

MidrollAdList readAds(const std::string& body, const std::string& defaultTitle) {
    MidrollAdList list;
    // Exceptions off: a bad body comes back as a discarded value instead of throwing.
    nlohmann::json document = nlohmann::json::parse(body, nullptr, false, false);
    if (document.is_discarded()) {
        list.error = "the ad list is not valid JSON";
        return list;
    }
    // A body of "null" is an empty list with no error.
    if (document.is_null()) {
        return list;
    }
    if (!document.is_object()) {
        list.error = "the ad list is not an object";
        return list;
    }
    auto ads = document.find("ads");
    if (ads == document.end() || ads->is_null()) {
        return list;
    }
    if (!ads->is_array()) {
        list.error = "\"ads\" is not an array";
        return list;
    }
    // Counted before any element is looked at, so an oversized list is refused without checking
    // its elements.
    if (ads->size() > kMaxAdsPerList) {
        list.error = "the list has " + std::to_string(ads->size()) + " ads, more than the " +
                     std::to_string(kMaxAdsPerList) + " one break may hold";
        return list;
    }
    // Kept in 64 bits so that offset plus a duration can be compared with the int32 maximum
    // without overflowing.
    int64_t offset = 0;
    for (std::size_t i = 0; i < ads->size(); ++i) {
        const auto& element = (*ads)[i];
        const std::string where = "ad " + std::to_string(i + 1) + ": ";
        if (!element.is_object()) {
            list.error = where + "not an object";
            return list;
        }
        auto url = element.find("url");
        if (url == element.end() || !url->is_string()) {
            list.error = where + "\"url\" missing or not a string";
            return list;
        }
        // The cache would refuse it when its slot comes: the list is refused now, whole.
        if (!isFetchableAdURL(url->get_ref<const std::string&>())) {
            // Chooses the message only; a URL with a usable port but a bad scheme or host gets the
            // scheme message.
            const bool portUsable = URI(url->get_ref<const std::string&>()).hasUsablePort();
            list.error = where +
                         (portUsable ? "\"url\" is not an http or https URL: "
                                     : "\"url\" has no port from 1 to 65535: ") +
                         urlForLog(url->get_ref<const std::string&>());
            return list;
        }
        auto durationField = element.find("duration_msec");
        std::optional<int32_t> duration;
        if (durationField != element.end()) {
            // A missing field leaves duration empty and gets the same error as an unusable value.
            duration = readDuration(*durationField);
        }
        if (!duration) {
            list.error = where + "\"duration_msec\" missing or not a usable number";
            return list;
        }
        auto title = element.find("title");
        if (title != element.end() && !title->is_string()) {
            list.error = where + "\"title\" is not a string";
            return list;
        }
        // Offset 2000000000 plus a slot of 200000000 exceeds 2147483647, so that element refuses
        // the list.
        if (offset + *duration > std::numeric_limits<int32_t>::max()) {
            list.error = where + "the break is too long";
            return list;
        }
        list.ads.push_back({url->get<std::string>(), *duration, static_cast<int32_t>(offset),
                            title != element.end() ? title->get<std::string>() : defaultTitle});
        offset += *duration;
    }
    return list;
}

}  // namespace

MidrollAdList readMidrollAdList(const std::string& body, const std::string& defaultTitle) {
    MidrollAdList list = readAds(body, defaultTitle);
    if (list.error) {
        // Refused whole: none of its ads starts.
        list.ads.clear();
    }
    return list;
}

bool parseMidrollAds(MidrollAdRequest request) {
    // request.config must be set; it is dereferenced here and below.
    MidrollAdList list = readMidrollAdList(request.body, request.config->defaultMidrollTitle);
    if (list.error) {
        LOG(LogLevel::Error, "{}: Midroll response parse error. {}", request.mount, *list.error);
        return false;
    }
    // The list's URLs may carry tokens in their queries: the log names them without.
    std::string summary = std::to_string(list.ads.size()) + " ads";
    for (const auto& ad : list.ads) {
        // The first ad follows ": " and the rest follow ", ", as in "2 ads: a, b".
        summary += (&ad == &list.ads.front() ? ": " : ", ") + urlForLog(ad.url);
    }
    LOG(LogLevel::Info, "{}: Parsing ads: {}", request.mount, summary);
    // The first call makes the cache, which cleans its directory with blocking disk calls.
    AdManager& cache = AdManager::instance(*request.config);
    // The break starts first: the slots of the ads, which may be ready at once, count from
    // its start.
    const int64_t breakStart = request.sink->startAdBreak(list.totalDurationMsec());
    // An empty list still starts a break of 0 ms and answers true.
    if (!list.ads.empty()) {
        std::make_shared<AdInserter>(request.strand, request.clientContext, request.sink,
                                     std::move(list.ads), breakStart)
            ->start(cache);
    }
    return true;
}
