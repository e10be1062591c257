/*
 * Checks batched writes by two routes: a parameterised suite holds a LevelDB store and an
 * in-memory one to the same contract, and a second fixture puts WriteBatchKVS directly over an
 * adapter. Reads go through one helper that folds a value, an absence or an error into a single
 * string, so one comparison covers all three outcomes.
 */
#include "store/write_batch_kvs.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/memory_kvs.h"
#include "tests/support/temp_dir.h"

namespace kelo {
namespace {

std::string get(vesk::KVS& kvs, std::string_view key) {
  std::string value;
  vesk::Error err = kvs.Get(key, &value);
  return err.IsKeyNotFound() ? "<absent>" : err ? "<" + err.Text() + ">" : value;
}

// Each store that writes a batch at once keeps the contract's promises: the
// real one and the tests' in-memory one.
class KVSBatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      ASSERT_FALSE(OpenLevelDB(dir_.Sub("db"), true, &store_));
    } else {
      store_ = std::make_unique<testing_support::MemoryKVS>();
    }
  }

  // Declared before the store because members are destroyed in reverse order: the store goes
  // first, while its directory still exists.
  testing_support::TempDir dir_;
  std::unique_ptr<vesk::KVS> store_;
};

INSTANTIATE_TEST_SUITE_P(Stores, KVSBatchTest, ::testing::Values(true, false),
                         [](const auto& store) { return store.param ? "LevelDB" : "Memory"; });

TEST_P(KVSBatchTest, WritesStayInvisibleUntilCommitAndThenLandTogetherInOrder) {
  ASSERT_FALSE(store_->Set("old", "1"));
  ASSERT_FALSE(store_->Set("kept", "k"));
  std::unique_ptr<vesk::KVSBatch> made;
  ASSERT_FALSE(store_->NewBatch(&made));
  vesk::KVSBatch& batch = *made;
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
  // Commit after Close succeeds with nothing to apply, so the missing key below shows that Close
  // emptied the batch.
  ASSERT_FALSE(batch.Commit());
  EXPECT_EQ(get(*store_, "dropped"), "<absent>");
  EXPECT_EQ(get(batch, "dropped"), "<absent>");
}

TEST(KVSContractTest, AStoreWithoutBatchesSaysSo) {
  struct Plain : testing_support::MemoryKVS {
    vesk::Error NewBatch(std::unique_ptr<vesk::KVSBatch>* batch) override {
      // Names the base class explicitly to get past MemoryKVS, whose own batches work in the suite
      // above.
      return KVS::NewBatch(batch);
    }
  } plain;
  std::unique_ptr<vesk::KVSBatch> batch;
  EXPECT_TRUE(plain.NewBatch(&batch).IsUnsupported());
  EXPECT_EQ(batch, nullptr);
}

class WriteBatchKVSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<vesk::KVS> kvs;
    ASSERT_FALSE(OpenLevelDB(dir_.Sub("db"), true, &kvs));
    // The downcast relies on OpenLevelDB having made a LevelDBAdapter; release() hands over
    // ownership, so the object is deleted once.
    store_.reset(static_cast<LevelDBAdapter*>(kvs.release()));
  }

  testing_support::TempDir dir_;
  std::unique_ptr<LevelDBAdapter> store_;
};

TEST_F(WriteBatchKVSTest, CommitOnAClosedStoreFailsAndForgetsTheWrites) {
  WriteBatchKVS batch(store_.get());
  ASSERT_FALSE(batch.Set("k", "v"));
  ASSERT_FALSE(store_->Close());
  vesk::Error err = batch.Commit();
  EXPECT_TRUE(err);
  // A batch that still held the write would answer "v" itself; the store's error shows that the
  // lookup passed through an emptied batch.
  EXPECT_EQ(get(batch, "k"), "<leveldb: store is closed>");
}

}  // namespace
}  // namespace kelo
