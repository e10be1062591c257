#include "store/pread_env.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <utility>

namespace kelo {
namespace {

leveldb::Status ioError(const std::string& context, int error) {
  if (error == ENOENT) return leveldb::Status::NotFound(context, strerror(error));
  return leveldb::Status::IOError(context, strerror(error));
}

class PreadFile final : public leveldb::RandomAccessFile {
 public:
  PreadFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~PreadFile() override { close(fd_); }

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = pread(fd_, scratch + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        *result = leveldb::Slice(scratch, 0);
        return ioError(name_, errno);
      }
      if (r == 0) break;  // the end of the file: a short read, as LevelDB's own
      got += static_cast<size_t>(r);
    }
    *result = leveldb::Slice(scratch, got);
    return leveldb::Status::OK();
  }

 private:
  const std::string name_;
  const int fd_;
};

}  // namespace

PreadEnv* PreadEnv::Default() {
  static PreadEnv* env = new PreadEnv(leveldb::Env::Default());
  return env;
}

namespace {
thread_local bool lockHeldElsewhere = false;
}  // namespace

leveldb::Status PreadEnv::LockFile(const std::string& fname, leveldb::FileLock** lock) {
  leveldb::Status status = target()->LockFile(fname, lock);
  // The default environment reports a lock file it cannot open and a lock
  // another process (or another open in this one) holds alike, as an IOError
  // told apart only by its text; a lock file we may read and write means the
  // lock itself was refused.
  lockHeldElsewhere = !status.ok() && ::access(fname.c_str(), R_OK | W_OK) == 0;
  return status;
}

bool PreadEnv::TakeLockHeldElsewhere() { return std::exchange(lockHeldElsewhere, false); }

leveldb::Status PreadEnv::NewRandomAccessFile(const std::string& fname,
                                              leveldb::RandomAccessFile** result) {
  *result = nullptr;
  const int fd = open(fname.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ioError(fname, errno);
  *result = new PreadFile(fname, fd);
  return leveldb::Status::OK();
}

}  // namespace kelo
