/*
 * Keeps whole file bodies in memory by path and hands one out only while the caller's stat matches
 * the one it was kept under. Find shares a reader lock; Keep replaces and evicts under the writer
 * lock, with bytes_ tracking the sum of body sizes. Callers hold shared pointers, so eviction
 * never frees a body in use.
 */
#include "server/net/file_cache.h"

namespace kelo::net {

bool FileCache::Identity::operator==(const Identity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

FileCache::Identity FileCache::identityOf(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

std::shared_ptr<const FileCache::File> FileCache::Find(const std::string& path,
                                                       const struct stat& info) const {
  base::ReaderLock lock(&mutex_);
  auto found = files_.find(path);
  if (found == files_.end() || !(found->second.identity == identityOf(info))) return nullptr;
  return found->second.file;
}

void FileCache::Keep(const std::string& path, int fd, const struct stat& before, File file) {
  const size_t size = file.body.size();
  if (!S_ISREG(before.st_mode) || size > maxFileBytes_ || size > maxBytes_ ||
      static_cast<off_t>(size) != before.st_size) {
    return;
  }
  struct stat after {};
  // A second stat of the same descriptor rejects a file that changed while it was being read.
  if (::fstat(fd, &after) != 0 || !(identityOf(after) == identityOf(before))) return;
  auto kept = std::make_shared<const File>(std::move(file));
  base::WriterLock lock(&mutex_);
  auto found = files_.find(path);
  if (found != files_.end()) {
    bytes_ -= found->second.file->body.size();
    files_.erase(found);
  }
  // Which file goes matters little: the tree is a handful of files, and this
  // only runs when one was not kept.
  while (bytes_ + size > maxBytes_ && !files_.empty()) {
    bytes_ -= files_.begin()->second.file->body.size();
    files_.erase(files_.begin());
  }
  files_.emplace(path, Entry{identityOf(after), std::move(kept)});
  bytes_ += size;
}

}  // namespace kelo::net
