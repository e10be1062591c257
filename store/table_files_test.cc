#include "store/table_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/leveldb_adapter.h"
#include "tests/support/temp_dir.h"

namespace kelo {
namespace {

// Opens the store in `dir`, applies `write` when given, and closes it again.
void session(const std::string& dir, const char* key = nullptr) {
  std::unique_ptr<vesk::KVS> kvs;
  ASSERT_FALSE(OpenLevelDB(dir, /*createIfMissing=*/true, &kvs));
  if (key != nullptr) ASSERT_FALSE(kvs->Set(key, std::string(1000, 'v')));
  (void)kvs->Close();
}

// The fingerprint follows the contents: a store opened and closed again
// without writes keeps it, any write changes it once the store is opened
// again (a write waits in the log until then), and a store with no tables
// differs from one with.
TEST(TableFilesTest, FingerprintChangesWithTheContentsOnly) {
  testing_support::TempDir dir;
  const std::string db = dir.Sub("db");
  session(db, "song:1");
  session(db);  // the log's write becomes a table
  const uint64_t filled = TableFilesFingerprint(db);
  session(db);
  session(db);
  EXPECT_EQ(TableFilesFingerprint(db), filled);

  session(db, "song:2");
  session(db);
  const uint64_t refilled = TableFilesFingerprint(db);
  EXPECT_NE(refilled, filled);
  session(db, "song:2");  // the same value again is still a write
  session(db);
  EXPECT_NE(TableFilesFingerprint(db), refilled);

  EXPECT_NE(TableFilesFingerprint(dir.Sub("missing")), filled);
}

}  // namespace
}  // namespace kelo
