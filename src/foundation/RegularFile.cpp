/*
 * Reads a whole regular file under a size cap and turns a failure into words. readRegularFile
 * opens without blocking, checks the type and size of the descriptor it opened, and reads into a
 * buffer sized from fstat. describeFileReadError maps the result's error to text.
 */
#include "foundation/RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

RegularFileRead readRegularFile(const std::string& path, std::size_t largest) {
    RegularFileRead read;
    // Every failure discards the bytes read so far, so callers get either the whole file or
    // nothing; status keeps whatever fstat had filled.
    auto fail = [&read](FileReadError error, int systemError = 0) {
        read.bytes.clear();
        read.error = error;
        read.systemError = systemError;
        return std::move(read);
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return fail(FileReadError::CannotOpen, errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &read.status) != 0) {
        return fail(FileReadError::ReadFailed, errno);
    }
    if (!S_ISREG(read.status.st_mode)) {
        return fail(FileReadError::NotRegular);
    }
    if (static_cast<uint64_t>(read.status.st_size) > largest) {
        return fail(FileReadError::TooLarge);
    }
    // One byte more than the limit tells a file that grew from one that is exactly that size.
    std::string& text = read.bytes;
    text.resize(static_cast<std::size_t>(read.status.st_size) + 1);
    std::size_t filled = 0;
    while (true) {
        // Buffer full: if it already holds largest+1 bytes, the file grew past the limit;
        // otherwise it doubles, capped at largest+1. Example: st_size 100 and largest 150 give a
        // 101-byte buffer, then min(202, 151) = 151; once 151 bytes are read the file is refused.
        if (filled == text.size()) {
            if (text.size() > largest) {
                return fail(FileReadError::TooLarge);
            }
            text.resize(std::min(text.size() * 2, largest + 1));
        }
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(FileReadError::ReadFailed, errno);
        }
        // End of file. The spare byte means a file that is exactly st_size bytes still ends here
        // without growing the buffer.
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    return read;
}

std::string describeFileReadError(const RegularFileRead& read, std::size_t largest) {
    switch (read.error) {
        case FileReadError::None:
            return {};
        case FileReadError::NotRegular:
            return "not a regular file";
        case FileReadError::TooLarge:
            return "larger than " + std::to_string(largest) + " bytes";
        case FileReadError::CannotOpen:
        case FileReadError::ReadFailed:
            return std::error_code(read.systemError, std::generic_category()).message();
    }
    return {};
}
