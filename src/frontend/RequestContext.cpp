/*
 * Parses the stored query string into the query parameter set.
 */
#include "frontend/RequestContext.h"

#include "foundation/QueryString.h"

void RequestContext::parseQueryString() {
    parseQueryParameters(queryString_, query_);
}
