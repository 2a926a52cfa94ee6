#pragma once

#include <map>
#include <string>

// Request and response header fields keyed by lower-case name; query parameters and forms use
// it too. The functions that read and write them are in HeaderFields.h.
using HeaderMap = std::map<std::string, std::string>;
