#pragma once

#include <chrono>

// A time in milliseconds from the environment variable `name` (a positive decimal number);
// `fallback` when it is unset or anything else. Tests shorten the server's waits this way.
std::chrono::milliseconds millisecondsFromEnvironment(const char* name,
                                                      std::chrono::milliseconds fallback);
