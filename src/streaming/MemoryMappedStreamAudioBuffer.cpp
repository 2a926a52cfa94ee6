/*
 * Maps a regular file read-only and wraps the mapping as a looping audio buffer. mapFile opens and
 * sizes the file, maps it and closes the descriptor at once; the mapping outlives the descriptor
 * and is held by a shared_ptr whose deleter unmaps it when the last buffer holder goes.
 */
#include "streaming/MemoryMappedStreamAudioBuffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

MemoryMappedStreamAudioBuffer::MemoryMappedStreamAudioBuffer(std::shared_ptr<const void> mapping,
                                                             const uint8_t* data, uint64_t size)
    : StreamAudioBuffer(data, size), mapping_(std::move(mapping)) {}

// Writes are ignored: the mapped bytes are read-only (PROT_READ) and never change.
void MemoryMappedStreamAudioBuffer::write(const uint8_t*, uint64_t) {}

std::shared_ptr<MemoryMappedStreamAudioBuffer> MemoryMappedStreamAudioBuffer::mapFile(
    const std::string& path, std::error_code& ec) {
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
    // Directories, devices and empty files are refused, since a zero-length mapping cannot be
    // made.
    if (!S_ISREG(status.st_mode) || status.st_size <= 0) {
        ::close(fd);
        ec = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // errno is saved before close, which may overwrite it.
    const int mapError = errno;
    ::close(fd);
    if (address == MAP_FAILED) {
        ec = std::error_code(mapError, std::generic_category());
        return nullptr;
    }
    // The deleter captures size because munmap needs the mapped length.
    std::shared_ptr<const void> mapping(
        address, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
    return std::make_shared<MemoryMappedStreamAudioBuffer>(
        std::move(mapping), static_cast<const uint8_t*>(address), size);
}
