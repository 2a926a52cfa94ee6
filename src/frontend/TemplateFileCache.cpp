/*
 * Keeps one parsed template and parses it again only when stat() reports a different file
 * identity. current() stats the path outside the lock, then under mutex_ compares that identity
 * with the one recorded by the last successful load. On a mismatch or an empty cache it reads the
 * file through readRegularFile, capped at kLargestFile, and parses it with the renderer. render()
 * takes the shared pointer from current() and renders without the lock, so a reload by another
 * thread never frees a template that is still in use.
 */
#include "frontend/TemplateFileCache.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "foundation/RegularFile.h"

namespace {

[[noreturn]] void failToRead(const std::string& path) {
    // errno here is the one set by the failed stat() in current().
    throw std::runtime_error("cannot read template " + path + ": " +
                             std::error_code(errno, std::generic_category()).message());
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool TemplateFileCache::FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

TemplateFileCache::TemplateFileCache(std::string path, TemplateRenderer renderer)
    : path_(std::move(path)), renderer_(std::move(renderer)) {}

TemplateFileCache::FileIdentity TemplateFileCache::identityOf(const struct stat& st) {
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
}

std::shared_ptr<const Template> TemplateFileCache::current() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        failToRead(path_);
    }
    const FileIdentity now = identityOf(st);
    std::lock_guard lock(mutex_);
    // A template from an earlier failed load is never kept, so an unchanged identity alone never
    // skips a reload.
    if (template_ && identity_ == now) {
        return template_;
    }
    // Dropped before loading: if load() throws, the cache stays empty and the next call reads the
    // file again.
    template_.reset();
    FileIdentity loaded;
    std::shared_ptr<const Template> parsed = load(loaded);
    // The identity comes from load(), not from the earlier stat(). A write between the two is
    // therefore caught at the next call, because that call's stat() will differ.
    identity_ = loaded;
    template_ = parsed;
    return parsed;
}

std::string TemplateFileCache::render(const nlohmann::json& data) {
    const std::shared_ptr<const Template> tmpl = current();
    return renderer_.render(*tmpl, data);
}

std::shared_ptr<const Template> TemplateFileCache::load(FileIdentity& identity) const {
    const RegularFileRead read = readRegularFile(path_, kLargestFile);
    if (read.error != FileReadError::None) {
        throw std::runtime_error("cannot read template " + path_ + ": " +
                                 describeFileReadError(read, kLargestFile));
    }
    identity = identityOf(read.status);
    return renderer_.parse(read.bytes);
}
