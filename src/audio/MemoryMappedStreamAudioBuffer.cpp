/*
 * Turns an audio file into a looping read-only ring: mapFile opens and checks the file, copies it
 * into anonymous memory, seals that memory read-only and hands the audio between its tags to a
 * MemoryMappedStreamAudioBuffer. The buffer shares ownership of the whole block through mapping_,
 * so the block outlives the cut taken from it, and the base ring starts out as a full, already
 * written ring whose write does nothing.
 */
#include "audio/MemoryMappedStreamAudioBuffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "audio/AudioFileTags.h"

MemoryMappedStreamAudioBuffer::MemoryMappedStreamAudioBuffer(std::shared_ptr<const void> mapping,
                                                             const uint8_t* data, uint64_t size)
    : StreamAudioBuffer(data, size), mapping_(std::move(mapping)), data_(data) {}

// Writes are dropped, so the ring's bytes stay the file's bytes.
void MemoryMappedStreamAudioBuffer::write(const uint8_t*, uint64_t) {}

namespace {

// Reads the whole of the descriptor into out (size bytes) with pread, looping over short
// reads and interruptions. False, with ec set, on an error or when the file ended early.
bool readWhole(int fd, uint8_t* out, uint64_t size, std::error_code& ec) {
    uint64_t done = 0;
    while (done < size) {
        // The offset is the count done so far, so the copy starts at byte 0 whatever the
        // descriptor's current position.
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
        // Reaching the end before size bytes means the file shrank after fstat; that is reported
        // as io_error.
        if (n == 0) {
            ec = std::make_error_code(std::errc::io_error);
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

std::shared_ptr<MemoryMappedStreamAudioBuffer> MemoryMappedStreamAudioBuffer::mapFile(
    const std::string& path, std::error_code& ec, uint64_t maxSize) {
    ec.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ec = std::error_code(errno, std::generic_category());
        ::close(fd);
        return nullptr;
    }
    // Directories, devices and empty files are refused, so mmap below is never given a zero
    // length.
    if (!S_ISREG(status.st_mode) || status.st_size <= 0) {
        ::close(fd);
        ec = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    if (size > maxSize) {
        ::close(fd);
        ec = std::make_error_code(std::errc::file_too_large);
        return nullptr;
    }
    void* address =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) {
        ec = std::error_code(errno, std::generic_category());
        ::close(fd);
        return nullptr;
    }
    // From here the shared pointer owns the memory: each failure return below unmaps it.
    std::shared_ptr<const void> mapping(
        address, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
    const bool read = readWhole(fd, static_cast<uint8_t*>(address), size, ec);
    ::close(fd);
    if (!read) {
        return nullptr;
    }
    // From here on nothing writes it.
    if (::mprotect(address, size, PROT_READ) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    // Only the audio loops: the tags around it stay out of the ring.
    const auto* bytes = static_cast<const uint8_t*>(address);
    const AudioRegion audio = audioRegionBetweenTags(bytes, size);
    if (audio.length == 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    // The ring starts at the audio's offset inside the block, while mapping_ keeps the whole block
    // alive.
    return std::make_shared<MemoryMappedStreamAudioBuffer>(std::move(mapping), bytes + audio.offset,
                                                           audio.length);
}
