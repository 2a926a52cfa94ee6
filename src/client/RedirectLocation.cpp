#include "client/RedirectLocation.h"

#include "foundation/URI.h"

std::string resolveRedirectLocation(const std::string& requestURL, const std::string& location) {
    // An empty reference would name the request itself: a redirect to where we are.
    if (location.empty()) {
        return {};
    }
    return URI(requestURL).resolve(URI(location));
}
