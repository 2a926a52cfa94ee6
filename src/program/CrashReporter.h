#pragma once

#include <cstddef>
#include <string>

// Writes a backtrace to standard error when the process dies of a fatal signal (SIGSEGV,
// SIGABRT, SIGBUS, SIGFPE, SIGILL), then lets the signal end the process as it would have.
// Nothing is sent anywhere.
namespace CrashReporter {

// 0 on success; otherwise lastErrorMessage tells why.
int install(const std::string& applicationName, const std::string& version,
            const std::string& subject);
// Copies the last error text (NUL-terminated, cut to the buffer).
void lastErrorMessage(char* buffer, size_t size);
// Puts the default handling of the fatal signals back.
int uninstall();

}  // namespace CrashReporter
