// Small regular files kept in memory for the static file handler, checked
// against the file system on every use: a kept file is used only while a
// fresh stat of its path still shows the very file that was read (device,
// inode, size, modification and change times), so an answer from the cache
// is the answer that reading the file afresh would give. A use then costs
// one stat instead of an open, a stat, reads and a close.
//
// Thread-safety: all member functions may be called from any thread.
#ifndef SERVER_NET_FILE_CACHE_H_
#define SERVER_NET_FILE_CACHE_H_

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelo::net {

class FileCache {
 public:
  // What was read of one file, with the headers that depend on it alone.
  struct File {
    std::string body;
    std::string contentType;
    std::string lastModified;  // an HTTP date
    std::string etag;          // a strong entity tag, quotes included
  };

  // Keeps files of at most `maxFileBytes` each, `maxBytes` in all.
  FileCache(size_t maxFileBytes, size_t maxBytes)
      : maxFileBytes_(maxFileBytes), maxBytes_(maxBytes) {}

  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The file kept for `path` if `info`, a stat of `path` taken now, shows the
  // same file it was read from; null otherwise.
  std::shared_ptr<const File> Find(const std::string& path, const struct stat& info) const
      EXCLUDES(mutex_);

  // Keeps `file`, read from the open descriptor `fd` of `path`, whose fstat
  // before the read gave `before`. Nothing is kept when the file is too big
  // or changed while it was read (a second fstat differs).
  void Keep(const std::string& path, int fd, const struct stat& before, File file) EXCLUDES(mutex_);

 private:
  struct Identity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
    bool operator==(const Identity& other) const;
  };
  struct Entry {
    Identity identity;
    std::shared_ptr<const File> file;
  };
  static Identity identityOf(const struct stat& info);

  const size_t maxFileBytes_;
  const size_t maxBytes_;
  mutable base::SharedMutex mutex_;
  std::unordered_map<std::string, Entry> files_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kelo::net

#endif  // SERVER_NET_FILE_CACHE_H_
