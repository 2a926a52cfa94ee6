/*
 * Resolves relative paths under a root directory and checks mount names. joinUnderRoot joins and
 * normalizes lexically and refuses any result that leaves the root; canonicalUnderRoot also
 * resolves links and checks against the root's real path. openBeneath asks the kernel to resolve
 * beneath the root with openat2 and falls back to openByRealPath when the kernel lacks openat2 or
 * reports EXDEV.
 */
#include "foundation/PathUtil.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

// Compares whole path elements, so with base "/srv/www/" the path "/srv/www/a" is inside while
// "/srv/wwwx" is not; a path equal to the base counts as inside, and an empty base holds nothing.
bool isPathInside(const std::filesystem::path& path, const std::filesystem::path& base) {
    if (base.empty()) {
        return false;
    }
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        // A trailing separator of the base shows up as an empty last element.
        if (b->empty() && std::next(b) == base.end()) {
            break;
        }
        if (p == path.end() || *p != *b) {
            return false;
        }
    }
    return true;
}

std::filesystem::path joinUnderRoot(const std::filesystem::path& root,
                                    const std::string& relative) {
    if (root.empty()) {
        return {};
    }
    // Joining as text keeps an absolute relative part under the root: "/etc" becomes root plus
    // "//etc".
    std::filesystem::path joined(root.string() + "/" + relative);
    joined = joined.lexically_normal();
    // Normalizing removes "..": with root "/srv", "a/../../etc" becomes "/etc" and is refused.
    if (!isPathInside(joined, root.lexically_normal())) {
        return {};
    }
    return joined;
}

namespace {

// close may change errno; the caller needs the errno of openat2 to choose the fallback.
void closeKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// The real path of what a descriptor names, or empty.
std::filesystem::path descriptorPath(int fd) {
    std::error_code ec;
    // The fd link names the file the descriptor is open on; when it cannot be read, openByRealPath
    // keeps the descriptor.
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::filesystem::path() : path;
}

// Where the kernel cannot resolve beneath a directory by itself (no openat2), or a link's
// target is absolute: the real path must lie in root's real path, and so must what was
// opened, however the links changed in between.
int openByRealPath(const std::filesystem::path& root, const std::filesystem::path& joined,
                   int flags) {
    std::error_code ec;
    const std::filesystem::path realRoot = std::filesystem::canonical(root, ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    const std::filesystem::path real = std::filesystem::canonical(joined, ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    // EXDEV is the errno openat2 gives for a path escaping the root, so both routes report an
    // escape the same way.
    if (!isPathInside(real, realRoot)) {
        errno = EXDEV;
        return -1;
    }
    const int fd = ::open(real.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // A link may change between canonical and open, so the file actually opened is checked against
    // the real root as well.
    const std::filesystem::path opened = descriptorPath(fd);
    if (!opened.empty() && !isPathInside(opened, realRoot)) {
        ::close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

}  // namespace

std::filesystem::path canonicalUnderRoot(const std::filesystem::path& root,
                                         const std::string& relative) {
    const std::filesystem::path joined = joinUnderRoot(root, relative);
    if (joined.empty()) {
        return {};
    }
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(joined, ec);
    if (ec) {
        return {};
    }
    // The lexical check cannot see links: a link under the root may lead out of it, so the
    // resolved path is compared with the root's real path.
    const std::filesystem::path realRoot = std::filesystem::canonical(root, ec);
    if (ec || !isPathInside(resolved, realRoot)) {
        return {};
    }
    return resolved;
}

int openBeneath(const std::filesystem::path& root, const std::string& relative, int flags) {
    const std::filesystem::path joined = joinUnderRoot(root, relative);
    if (joined.empty()) {
        errno = EXDEV;
        return -1;
    }
    // "/srv/" normalizes with an empty filename; its parent "/srv" is the base that
    // lexically_relative needs.
    std::filesystem::path base = root.lexically_normal();
    if (!base.has_filename()) {
        base = base.parent_path();  // a trailing separator
    }
    const std::filesystem::path below = joined.lexically_relative(base);
    const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return -1;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // RESOLVE_BENEATH fails with EXDEV on any step out of dir, including an absolute link target.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd =
        ::syscall(SYS_openat2, dir, below.empty() ? "." : below.c_str(), &how, sizeof how);
    if (fd >= 0) {
        ::close(dir);
        return static_cast<int>(fd);
    }
    closeKeepingErrno(dir);
    // EXDEV and ENOSYS go to the real-path check; any other error is returned as it is.
    if (errno == EXDEV || errno == ENOSYS) {
        return openByRealPath(root, joined, flags);
    }
    return -1;
}

// Accepts "/a/b": a leading '/' and segments that are not empty, not "." or "..", with no control
// byte, space or DEL.
bool isValidMountName(std::string_view name) {
    if (name.size() < 2 || name[0] != '/') {
        return false;
    }
    size_t start = 1;
    // The bound start <= size also checks the part after a final '/', so "/a/" fails on an empty
    // segment, as "/a//b" does.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        std::string_view segment = name.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        for (unsigned char c : segment) {
            if (c <= 0x20 || c == 0x7f) {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}
