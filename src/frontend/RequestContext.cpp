#include "frontend/RequestContext.h"

void RequestContext::parseQueryString() {
    parseQueryParameters(queryString_, query_);
}
