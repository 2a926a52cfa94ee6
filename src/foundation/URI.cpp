/*
 * Parses the owned URL text once with uriparser in the constructor, and the accessors copy the
 * parsed ranges back out as strings. The ranges point into text_, and copying is deleted, so the
 * parse stays tied to its own text for the object's life. resolve builds a third parse from two
 * valid ones, turns it into a string and frees it. The destructor frees the parse's members.
 */
#include "foundation/URI.h"

#include <vector>

namespace {

// An absent component has null ends and comes back as empty text.
std::string rangeText(const UriTextRangeA& range) {
    if (range.first == nullptr || range.afterLast == nullptr) {
        return {};
    }
    return std::string(range.first, range.afterLast);
}

}  // namespace

URI::URI(std::string text) : text_(std::move(text)) {
    const char* errorPos = nullptr;
    valid_ = uriParseSingleUriExA(&uri_, text_.data(), text_.data() + text_.size(), &errorPos) ==
             URI_SUCCESS;
}

URI::~URI() {
    uriFreeUriMembersA(&uri_);
}

std::string URI::scheme() const {
    return rangeText(uri_.scheme);
}

std::string URI::userInfo() const {
    return rangeText(uri_.userInfo);
}

std::string URI::host() const {
    return rangeText(uri_.hostText);
}

std::string URI::port() const {
    return rangeText(uri_.portText);
}

// Digits are folded one at a time, stopping as soon as the value passes 65535, so a long digit run
// cannot overflow: "080" gives 80 and true, "65536" false, "0" false.
bool URI::hasUsablePort() const {
    const std::string text = port();
    if (text.empty()) {
        return true;
    }
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) {
            return false;
        }
    }
    return value != 0;
}

std::string URI::path() const {
    std::string out;
    // Each segment gets a leading slash: the path "/a/" has the segments "a" and "", which gives
    // "/a/".
    for (const UriPathSegmentA* seg = uri_.pathHead; seg != nullptr; seg = seg->next) {
        out += "/";
        out += rangeText(seg->text);
    }
    return out;
}

std::string URI::query() const {
    return rangeText(uri_.query);
}

std::string URI::requestTarget() const {
    const std::string segments = path();
    // A non-empty path() always starts with "/", so "/" is added only when there are no segments.
    std::string target = segments.empty() || segments.front() != '/' ? "/" : "";
    target += segments;
    if (const std::string own = query(); !own.empty()) {
        target += "?" + own;
    }
    return target;
}

std::string URI::resolve(const URI& reference) const {
    if (!valid_ || !reference.valid_) {
        return {};
    }
    UriUriA resolved{};
    std::string out;
    int required = 0;
    if (uriAddBaseUriExA(&resolved, &reference.uri_, &uri_, URI_RESOLVE_STRICTLY) == URI_SUCCESS &&
        uriToStringCharsRequiredA(&resolved, &required) == URI_SUCCESS) {
        // The count excludes the terminating NUL, so one more byte is made room for.
        out.resize(static_cast<std::size_t>(required) + 1);
        int written = 0;
        if (uriToStringA(out.data(), &resolved, required + 1, &written) == URI_SUCCESS &&
            written > 0) {
            // `written` counts the terminating NUL.
            out.resize(static_cast<std::size_t>(written) - 1);
        } else {
            out.clear();
        }
    }
    // Freed whether or not resolving or printing succeeded.
    uriFreeUriMembersA(&resolved);
    return out;
}

std::string uriUnescape(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    // The returned pointer ends the decoded text, which is never longer than the input.
    const char* end = uriUnescapeInPlaceExA(buffer.data(), URI_FALSE, URI_BR_DONT_TOUCH);
    const char* begin = buffer.data();
    return std::string(begin, end);
}
