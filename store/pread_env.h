// A LevelDB environment that reads table files with pread(2) where LevelDB's
// own maps them into memory.
//
// LevelDB maps up to 1,000 table files whole and reads them through the
// mapping. Every page a read touches then counts as the process's resident
// memory for as long as the file stays open: after the read cache's warm-up
// has scanned an archive of 100,000 songs once, 1.4 GB of table files sat in
// the service's resident set beside the cache's own 1 GB, though the kernel
// could take them back at any time. Read with pread, the same pages live in
// the page cache alone, where they belong, and what the service holds is
// what it uses. Everything else is the default environment's.
//
// Thread-safety: as the default environment; a file's reads may run at once.
#ifndef STORE_PREAD_ENV_H_
#define STORE_PREAD_ENV_H_

#include <leveldb/env.h>

#include <string>

namespace kelo {

class PreadEnv : public leveldb::EnvWrapper {
 public:
  // The one environment of the process, over leveldb::Env::Default(); never
  // destroyed, as LevelDB's own default is not.
  static PreadEnv* Default();

  // Opens `fname` for reads at offsets; as the default environment, errors
  // come back as IOError statuses naming the file, and *result is then null.
  leveldb::Status NewRandomAccessFile(const std::string& fname,
                                      leveldb::RandomAccessFile** result) override;

  // As the default environment, noting on the calling thread whether the
  // lock was refused although the lock file opens: another holder has it.
  leveldb::Status LockFile(const std::string& fname, leveldb::FileLock** lock) override;

  // Whether the last LockFile on this thread was refused for another holder;
  // clears the note. DB::Open takes its lock on the thread that calls it, so
  // right after a failed Open this tells a held store from any other failure.
  static bool TakeLockHeldElsewhere();

 private:
  using leveldb::EnvWrapper::EnvWrapper;
};

}  // namespace kelo

#endif  // STORE_PREAD_ENV_H_
