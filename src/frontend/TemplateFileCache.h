#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "frontend/TemplateRenderer.h"

struct stat;

// A template file kept parsed between requests: a page polled every few seconds would
// otherwise read and parse the same file each time. Every use looks at the file's identity
// (device, inode, size, modification and change times) with one stat(); the file is read and
// parsed again only when that identity changed, so an edited or replaced template shows at
// the next request. Safe to use from any thread; rendering runs outside the lock.
class TemplateFileCache {
  public:
    // The largest template read, in bytes: far more than any page needs. Only a regular file is
    // read, so that a device or a FIFO in a template's place neither blocks the thread that
    // serves the page nor fills its memory.
    static constexpr std::size_t kLargestFile = 1024 * 1024;

    // `renderer` holds the callbacks the template may call.
    TemplateFileCache(std::string path, TemplateRenderer renderer);

    // The template as the file is now. Throws std::runtime_error (with the path and the
    // reason) when the file cannot be read, is not a regular file or is larger than
    // kLargestFile, TemplateError when it does not parse; nothing is kept then, so the next
    // call tries the file again.
    std::shared_ptr<const Template> current();

    // current(), rendered with the data (TemplateError when rendering fails).
    std::string render(const nlohmann::json& data);

    const std::string& path() const { return path_; }

  private:
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified{};
        timespec changed{};
        bool operator==(const FileIdentity& other) const;
    };

    static FileIdentity identityOf(const struct stat& st);
    // Reads and parses the file; the identity is taken from the open descriptor before the
    // read, so a write that lands during the read changes it again and is picked up later.
    std::shared_ptr<const Template> load(FileIdentity& identity) const;

    const std::string path_;
    const TemplateRenderer renderer_;
    std::mutex mutex_;  // guards identity_ and template_; never held while rendering
    FileIdentity identity_;
    std::shared_ptr<const Template> template_;
};
