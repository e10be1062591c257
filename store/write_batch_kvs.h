// LevelDBAdapter's batch (vesk::KVSBatch): the writes wait in a LevelDB write
// batch until Commit makes them visible together, so the records of one song
// are never seen, nor left after a crash, half old and half new.
//
// Thread-safety: used by one thread; the store below it may be shared.
#ifndef STORE_WRITE_BATCH_KVS_H_
#define STORE_WRITE_BATCH_KVS_H_

#include <leveldb/write_batch.h>

#include <string>
#include <string_view>

#include "store/leveldb_adapter.h"
#include "vesk/kvs.h"

namespace kelo {

class WriteBatchKVS : public vesk::KVSBatch {
 public:
  // Writes go to `store` (not owned; it must outlive this) on Commit.
  explicit WriteBatchKVS(LevelDBAdapter* store) : store_(store) {}

  // Drops the writes not committed; the store below stays open.
  vesk::Error Close() override;
  // Both wait for Commit and always succeed.
  vesk::Error Delete(std::string_view key) override;
  vesk::Error Set(std::string_view key, std::string_view value) override;
  // Sees the writes waiting here first, then the store. Reads the whole
  // batch to find them, so that the batch holds no second copy of what it
  // writes (a song's page among it): meant for the odd read, not for many.
  vesk::Error Get(std::string_view key, std::string* value) override;

  vesk::Error Commit() override;

 private:
  LevelDBAdapter* const store_;
  leveldb::WriteBatch batch_;
};

}  // namespace kelo

#endif  // STORE_WRITE_BATCH_KVS_H_
