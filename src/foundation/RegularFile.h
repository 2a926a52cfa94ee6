#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

// Why a file named in the configuration (or beside it) was not read.
enum class FileReadError : int {
    None = 0,
    CannotOpen = 1,  // open(2) failed; systemError says why
    NotRegular = 2,  // a device, a FIFO, a directory or a socket
    TooLarge = 3,    // more bytes than the reader takes, as found or as read
    ReadFailed = 4,  // fstat(2) or read(2) failed; systemError says why
};

struct RegularFileRead {
    std::string bytes;
    FileReadError error = FileReadError::None;
    int systemError = 0;      // errno of CannotOpen and ReadFailed
    struct stat status = {};  // of the opened descriptor, taken before the read
};

// Reads a whole regular file of at most `largest` bytes. A device, a FIFO or a directory given
// in a file's place would be read for ever or block the reading thread, so the file is opened
// without waiting and what was opened is checked, not the name, which may meanwhile point
// elsewhere. A file that grows past the limit while it is read is refused too. Blocks on the
// disk like any read: not on a worker thread's hot path.
RegularFileRead readRegularFile(const std::string& path, std::size_t largest);

// Why the read failed, in words ("not a regular file", "larger than 1048576 bytes", the
// system's reason); empty when it did not.
std::string describeFileReadError(const RegularFileRead& read, std::size_t largest);
