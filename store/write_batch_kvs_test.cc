#include "store/write_batch_kvs.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kelo {
namespace {

class WriteBatchKVSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<vesk::KVS> kvs;
    ASSERT_FALSE(OpenLevelDB(dir_.Sub("db"), true, &kvs));
    store_.reset(static_cast<LevelDBAdapter*>(kvs.release()));
  }

  std::string get(vesk::KVS& kvs, std::string_view key) {
    std::string value;
    vesk::Error err = kvs.Get(key, &value);
    return err.IsKeyNotFound() ? "<absent>" : err ? "<" + err.Text() + ">" : value;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<LevelDBAdapter> store_;
};

TEST_F(WriteBatchKVSTest, WritesStayInvisibleUntilCommitAndThenLandTogetherInOrder) {
  ASSERT_FALSE(store_->Set("old", "1"));
  ASSERT_FALSE(store_->Set("kept", "k"));
  WriteBatchKVS batch(store_.get());
  std::string buffer = "a";
  ASSERT_FALSE(batch.Set("new", buffer));
  buffer = "reused";  // Set copies, as the contract asks
  ASSERT_FALSE(batch.Delete("old"));
  ASSERT_FALSE(batch.Set("twice", "first"));
  ASSERT_FALSE(batch.Set("twice", "second"));

  // The batch reads its own writes; the store sees none of them yet.
  EXPECT_EQ(get(batch, "new"), "a");
  EXPECT_EQ(get(batch, "old"), "<absent>");
  EXPECT_EQ(get(batch, "twice"), "second");
  EXPECT_EQ(get(batch, "kept"), "k");
  EXPECT_EQ(get(*store_, "new"), "<absent>");
  EXPECT_EQ(get(*store_, "old"), "1");

  ASSERT_FALSE(batch.Commit());
  EXPECT_EQ(get(*store_, "new"), "a");
  EXPECT_EQ(get(*store_, "old"), "<absent>");
  EXPECT_EQ(get(*store_, "twice"), "second");

  // A committed batch starts empty; Close drops what waits.
  ASSERT_FALSE(batch.Set("dropped", "x"));
  ASSERT_FALSE(batch.Close());
  ASSERT_FALSE(batch.Commit());
  EXPECT_EQ(get(*store_, "dropped"), "<absent>");
  EXPECT_EQ(get(batch, "dropped"), "<absent>");
}

TEST_F(WriteBatchKVSTest, CommitOnAClosedStoreFailsAndForgetsTheWrites) {
  WriteBatchKVS batch(store_.get());
  ASSERT_FALSE(batch.Set("k", "v"));
  ASSERT_FALSE(store_->Close());
  vesk::Error err = batch.Commit();
  EXPECT_TRUE(err);
  EXPECT_EQ(get(batch, "k"), "<leveldb: store is closed>");
}

}  // namespace
}  // namespace kelo
