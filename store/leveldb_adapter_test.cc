/*
 * Checks the LevelDB adapter through the vesk::KVS interface, on real databases in temporary
 * directories. The fixture gives its tests a new, open store each; the OpenLevelDBTest cases open,
 * close, damage and reopen stores themselves to see what each open reports. An error tests true,
 * so ASSERT_FALSE around a call means that it must succeed.
 */
#include "store/leveldb_adapter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kelo {
namespace {

class LevelDBAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(OpenLevelDB(dir_.Sub("db"), true, &kvs_)); }

  // Declared before kvs_ and so destroyed after it: the store is closed while its directory object
  // still exists.
  testing_support::TempDir dir_;
  std::unique_ptr<vesk::KVS> kvs_;
};

TEST_F(LevelDBAdapterTest, AbsentAndDeletedKeysGiveTheSharedNotFoundValue) {
  std::string value;
  EXPECT_TRUE(kvs_->Get("never", &value).IsKeyNotFound());
  EXPECT_EQ(vesk::ErrKVSKeyNotFound.Text(), "key not found");
  EXPECT_TRUE(vesk::ErrKVSKeyNotFound.IsNotFound());

  ASSERT_FALSE(kvs_->Set("k", "v"));
  ASSERT_FALSE(kvs_->Delete("k"));
  EXPECT_TRUE(kvs_->Get("k", &value).IsKeyNotFound());
  EXPECT_FALSE(kvs_->Delete("never")) << "deleting an absent key is not an error";
}

TEST_F(LevelDBAdapterTest, EmptyValueIsDistinctFromAbsent) {
  ASSERT_FALSE(kvs_->Set("empty", ""));
  // Starts with other text so that the check below shows Get really wrote the empty value.
  std::string value = "junk";
  EXPECT_FALSE(kvs_->Get("empty", &value));
  EXPECT_EQ(value, "");
}

TEST_F(LevelDBAdapterTest, SetCopiesItsArgumentsAndLastWriteWins) {
  std::string buffer = "first";
  ASSERT_FALSE(kvs_->Set("k", buffer));
  // Changes the buffer after Set has returned; a store that had kept only the view would now give
  // back this text.
  buffer.assign("overwritten right after the call");
  std::string value;
  ASSERT_FALSE(kvs_->Get("k", &value));
  EXPECT_EQ(value, "first");

  // The length is spelled out because the text starts with a zero byte, where a plain C string
  // would end: 1 + 6 + 1 = 8 bytes.
  ASSERT_FALSE(kvs_->Set("k", std::string("\0second\xff", 8)));
  ASSERT_FALSE(kvs_->Get("k", &value));
  EXPECT_EQ(value, std::string("\0second\xff", 8));
}

TEST_F(LevelDBAdapterTest, ScansAPrefixInByteOrderUntilToldToStop) {
  // "nn" and "np" sort just before and just after the prefix, and "no" is the prefix itself, so
  // both edges of the scan are tried.
  for (const char* key : {"no10", "no9", "no1-lyric0", "nn", "np", "local-max-id", "no"}) {
    ASSERT_FALSE(kvs_->Set(key, std::string("v:") + key));
  }
  ASSERT_FALSE(kvs_->Delete("no9"));
  std::vector<std::string> seen;
  ASSERT_FALSE(kvs_->Scan("no", [&](std::string_view key, std::string_view value) {
    seen.emplace_back(std::string(key) + "=" + std::string(value));
    return true;
  }));
  // "no1-lyric0" comes before "no10" because '-' (0x2d) is a smaller byte than '0' (0x30).
  EXPECT_EQ(seen, (std::vector<std::string>{"no=v:no", "no1-lyric0=v:no1-lyric0", "no10=v:no10"}));
  seen.clear();
  ASSERT_FALSE(kvs_->Scan("", [&](std::string_view key, std::string_view) {
    seen.emplace_back(key);
    // False comes with the second key, which has already been recorded, so two keys are seen;
    // stopping early still counts as success.
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"local-max-id", "nn"}));
}

TEST_F(LevelDBAdapterTest, CloseAlwaysSucceedsAndLaterCallsFailCleanly) {
  EXPECT_FALSE(kvs_->Close());
  std::string value;
  vesk::Error err = kvs_->Get("k", &value);
  EXPECT_TRUE(err);
  // A closed store must not look like one that merely lacks the key.
  EXPECT_FALSE(err.IsKeyNotFound());
  EXPECT_TRUE(kvs_->Scan("", [](std::string_view, std::string_view) {
    ADD_FAILURE() << "a closed store has no keys to show";
    return true;
  }));
}

TEST(OpenLevelDBTest, MissingDatabaseIsNotCreatedUnlessAsked) {
  testing_support::TempDir dir;
  std::unique_ptr<vesk::KVS> kvs;
  vesk::Error err = OpenLevelDB(dir.Sub("missing"), false, &kvs);
  ASSERT_TRUE(err);
  EXPECT_EQ(kvs, nullptr);
  EXPECT_NE(err.Text().find("does not exist"), std::string::npos) << err.Text();
  EXPECT_TRUE(err.IsInvalidArgument()) << err.Text();
}

TEST(OpenLevelDBTest, AnUndecodableStoreIsCorruptionNotAMissingKey) {
  testing_support::TempDir dir;
  {
    std::unique_ptr<vesk::KVS> kvs;
    // The scope closes the store again, so the file is changed with no database open on it.
    ASSERT_FALSE(OpenLevelDB(dir.Sub("db"), true, &kvs));
  }
  // CURRENT names the manifest; without its final line feed LevelDB cannot
  // trust the name.
  std::ofstream(dir.Sub("db") + "/CURRENT", std::ios::trunc) << "MANIFEST-x";
  std::unique_ptr<vesk::KVS> kvs;
  vesk::Error err = OpenLevelDB(dir.Sub("db"), false, &kvs);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsCorruption()) << err.Text();
}

// A store held by another open, in this process or in another, is refused
// as locked (an IO error too) with the store's text; failures that are not
// the lock are never taken for it, also right after one that was.
TEST(OpenLevelDBTest, AHeldDatabaseIsLockedAndNothingElseIs) {
  testing_support::TempDir dir;
  std::unique_ptr<vesk::KVS> first, second;
  ASSERT_FALSE(OpenLevelDB(dir.Sub("db"), true, &first));
  vesk::Error err = OpenLevelDB(dir.Sub("db"), false, &second);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsLocked()) << err.Text();
  EXPECT_TRUE(err.IsIOError()) << err.Text();
  EXPECT_NE(err.Text().find("lock"), std::string::npos) << err.Text();
  EXPECT_EQ(second, nullptr);

  // Asked straight after a lock refusal, to show that the earlier outcome does not colour this
  // one.
  err = OpenLevelDB(dir.Sub("missing"), false, &second);
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.IsLocked()) << err.Text();
  // The lock must be free before the fork, or the child could not open the database.
  ASSERT_FALSE(first->Close());

  // Another process holds the lock until told to let go.
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<vesk::KVS> held;
    // The child reports 'k' when it holds the store and 'e' when the open failed.
    char byte = OpenLevelDB(dir.Sub("db"), false, &held) ? 'e' : 'k';
    // After reporting, the child blocks in read with the store open, which keeps the lock held
    // until the parent writes a byte.
    if (write(fromChild[1], &byte, 1) != 1 || read(toChild[0], &byte, 1) != 1) _exit(1);
    // _exit runs no destructors, so `held` is never closed; the lock goes when the process ends.
    _exit(0);
  }
  char byte = 0;
  // Waiting for the child's byte rules out a race in which the parent opens the database first.
  ASSERT_EQ(read(fromChild[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'k');
  err = OpenLevelDB(dir.Sub("db"), false, &second);
  EXPECT_TRUE(err.IsLocked()) << err.Text();
  ASSERT_EQ(write(toChild[1], &byte, 1), 1);
  int status = 0;
  // The child must have ended before the last open below, since its lock lasts as long as it does.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
  EXPECT_FALSE(OpenLevelDB(dir.Sub("db"), false, &second)) << "free once the holder is gone";
}

TEST(OpenLevelDBTest, DataSurvivesReopening) {
  testing_support::TempDir dir;
  {
    std::unique_ptr<vesk::KVS> kvs;
    ASSERT_FALSE(OpenLevelDB(dir.Sub("db"), true, &kvs));
    ASSERT_FALSE(kvs->Set("no1", "page"));
    ASSERT_FALSE(kvs->Close());
  }
  std::unique_ptr<vesk::KVS> kvs;
  // Opened without leave to create, so the data can only come from the store written above.
  ASSERT_FALSE(OpenLevelDB(dir.Sub("db"), false, &kvs));
  std::string value;
  ASSERT_FALSE(kvs->Get("no1", &value));
  EXPECT_EQ(value, "page");
}

// Table files are read, never mapped: after reads and a scan over a table
// no mapping of the store is left in the process, whose resident memory
// would otherwise grow with every page read. A table cut short gives an
// error, not a crash or made-up values.
TEST(OpenLevelDBTest, ReadsTablesWithoutMappingThem) {
  testing_support::TempDir dir;
  const std::string value(1000, 'v');
  {
    std::unique_ptr<vesk::KVS> kvs;
    ASSERT_FALSE(OpenLevelDB(dir.Sub("db"), true, &kvs));
    // About 2 MB in all, less than LevelDB's default write buffer of 4 MB, so the entries are
    // still in the log when the store closes.
    for (int i = 0; i < 2000; ++i) ASSERT_FALSE(kvs->Set("no" + std::to_string(i), value));
  }
  std::string table;
  {
    // Reopening writes the log out as a table.
    std::unique_ptr<vesk::KVS> kvs;
    ASSERT_FALSE(OpenLevelDB(dir.Sub("db"), false, &kvs));
    std::string got;
    for (int i = 0; i < 2000; i += 7) {
      ASSERT_FALSE(kvs->Get("no" + std::to_string(i), &got));
      ASSERT_EQ(got, value);
    }
    int scanned = 0;
    ASSERT_FALSE(kvs->Scan("no", [&](std::string_view, std::string_view v) {
      EXPECT_EQ(v, value);
      // Always true: it counts the entry and lets the scan go on to the end.
      return ++scanned > 0;
    }));
    EXPECT_EQ(scanned, 2000);
    // Read while the store is still open, since closing it would drop any mapping and the check
    // would prove nothing.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      EXPECT_EQ(line.find(dir.Sub("db")), std::string::npos) << line;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.Sub("db"))) {
      if (entry.path().extension() == ".ldb") table = entry.path().string();
    }
  }
  ASSERT_FALSE(table.empty());
  // A table's footer and index are at its end, so losing the second half makes the whole table
  // unreadable, wherever a key's block lies.
  std::filesystem::resize_file(table, std::filesystem::file_size(table) / 2);
  std::unique_ptr<vesk::KVS> kvs;
  // The open still succeeds because tables are opened lazily; the damage shows at the first Get.
  ASSERT_FALSE(OpenLevelDB(dir.Sub("db"), false, &kvs));
  std::string got;
  vesk::Error err = kvs->Get("no1999", &got);
  ASSERT_TRUE(err);
  // Reporting the key as absent would hide the damage, so the error must be of another kind.
  EXPECT_FALSE(err.IsKeyNotFound()) << err.Text();
}

}  // namespace
}  // namespace kelo
