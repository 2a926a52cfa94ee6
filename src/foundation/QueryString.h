#pragma once

#include <string>
#include <string_view>

#include "foundation/HeaderMap.h"

// The one reader of query strings and forms: the request handlers take their parameters from
// it, and the logs hide what it would read as a password, so the two cannot disagree.

// A parameter name as the reader takes it: lower-cased (ASCII), white space trimmed, then
// percent-decoded with "+" as a space.
std::string queryParameterName(std::string_view raw);

// Adds the "name=value" pairs of a query string (or form) to the map: "&"-separated, names as
// queryParameterName gives them, values trimmed and decoded the same way, a later pair of the
// same name replacing an earlier one; pieces without exactly one "=" are skipped. A "#" is
// part of the text like any other byte.
void parseQueryParameters(std::string_view text, HeaderMap& params);

// The text (a request line or a referer) with "***" for the value of every query parameter
// whose name the reader takes as "pass" or "password": clients put credentials there, and
// these texts are written to the logs. A query starts after a "?" and ends at a space.
std::string redactPasswordParameters(std::string_view text);
