// The archive's key-value store over LevelDB.
//
// Thread-safety: safe for concurrent use (LevelDB serialises internally);
// Close is called once, last.
#ifndef STORE_LEVELDB_ADAPTER_H_
#define STORE_LEVELDB_ADAPTER_H_

#include <memory>
#include <string>

#include "vesk/kvs.h"

namespace leveldb {
class DB;
class WriteBatch;
}  // namespace leveldb

namespace kelo {

class LevelDBAdapter : public vesk::KVS {
 public:
  // Takes ownership of the open database, and of `dirFd` (a descriptor the
  // database is reached through, closed after it; -1 for none).
  explicit LevelDBAdapter(std::unique_ptr<leveldb::DB> db, int dirFd = -1);
  ~LevelDBAdapter() override;

  // Closes the database; always succeeds (the store's own result is dropped).
  vesk::Error Close() override;
  vesk::Error Delete(std::string_view key) override;
  // A key-absent outcome is ErrKVSKeyNotFound; any other status passes
  // through with the store's text.
  vesk::Error Get(std::string_view key, std::string* value) override;
  vesk::Error Set(std::string_view key, std::string_view value) override;
  // Through an iterator over an implicit snapshot, leaving LevelDB's block
  // cache to the reads that repeat.
  vesk::Error Scan(std::string_view prefix, const ScanVisit& visit) override;

  // Applies every write of `batch` at once: readers, and the store after a
  // crash, see all of them or none.
  vesk::Error Apply(leveldb::WriteBatch* batch);

 private:
  std::unique_ptr<leveldb::DB> db_;
  int dirFd_;
};

// Opens the LevelDB database in `dir` with default options (Snappy blocks,
// byte-ordered keys). Without `createIfMissing` a missing database is an
// error, as the service wants; the archive tool creates one. On failure *kvs
// is null and the error carries the store's text.
vesk::Error OpenLevelDB(const std::string& dir, bool createIfMissing,
                        std::unique_ptr<vesk::KVS>* kvs);

// Opens the existing database in the directory `dir` names now, as
// OpenLevelDB does, through a descriptor of that directory held open as long
// as the store: LevelDB opens its table files by name, lazily, and reached
// through "/proc/self/fd/N" every name stays the directory's own after `dir`
// is renamed, replaced or (for a symbolic link) repointed, so the store
// reads its own files to the end. Needs /proc; the error says so.
vesk::Error OpenLevelDBPinned(const std::string& dir, std::unique_ptr<vesk::KVS>* kvs);

}  // namespace kelo

#endif  // STORE_LEVELDB_ADAPTER_H_
