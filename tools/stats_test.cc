/*
 * Runs the statistics over one in-memory store seen through two archives: one can list its keys,
 * the other cannot and has to walk by number. Tests fill the store through the archive or write
 * raw records into its map, then compare counts and report text. Comparing both archives on the
 * same records shows what the walk misses.
 */
#include "tools/stats.h"

#include <gtest/gtest.h>

#include "tests/support/memory_kvs.h"
#include "tools/test_pages.h"
#include "vesk/song.h"

namespace kelo::tools {
namespace {

using namespace testing_pages;

// The same records behind the plain store contract, which cannot list keys.
class WalkOnlyKVS : public vesk::KVS {
 public:
  // The wrapped store is borrowed and must outlive this object; Close therefore leaves it open.
  // Scan is not overridden, which is what sends CollectStats to the walk.
  explicit WalkOnlyKVS(vesk::KVS* kvs) : kvs_(kvs) {}
  vesk::Error Close() override { return {}; }
  vesk::Error Delete(std::string_view key) override { return kvs_->Delete(key); }
  vesk::Error Get(std::string_view key, std::string* value) override {
    return kvs_->Get(key, value);
  }
  vesk::Error Set(std::string_view key, std::string_view value) override {
    return kvs_->Set(key, value);
  }

 private:
  vesk::KVS* kvs_;
};

class StatsTest : public testing::Test {
 protected:
  // The order of the members matters: kvs_ is set first, archive_ takes ownership of it, and
  // walkOnly_ borrows it. Destruction runs in reverse, so the borrower goes before the owner.
  StatsTest()
      : kvs_(new testing_support::MemoryKVS),
        archive_(std::unique_ptr<vesk::KVS>(kvs_)),
        walkOnly_(std::make_unique<WalkOnlyKVS>(kvs_)) {}

  // The entries must be derived from the page before the song is written. A failing ASSERT here
  // leaves this helper only, and the calling test goes on.
  void store(int64_t n, std::string html) {
    vesk::Song song(n, &archive_);
    song.HTML = std::move(html);
    ASSERT_FALSE(song.RegenerateSongEntriesFromHTML());
    ASSERT_FALSE(song.UpdateSong());
  }

  // Not owned through this pointer: it stays valid as long as archive_ lives and gives tests
  // access to the raw records.
  testing_support::MemoryKVS* kvs_;
  vesk::Vesk archive_;
  vesk::Vesk walkOnly_;
};

TEST_F(StatsTest, EmptyArchive) {
  ArchiveStats stats;
  ASSERT_FALSE(CollectStats(archive_, &stats));
  EXPECT_EQ(FormatStats(stats),
            "songs: 0\n  song-list pages: 0\n  nothing-found pages: 0\nentries: 0\nlyrics: 0\n"
            "highest song number: 0\nstored maximum: not recorded (run update-max)\n");
  ASSERT_FALSE(CollectStats(walkOnly_, &stats));
  // With no record found the bound stays at 0 + 100.
  EXPECT_EQ(stats.lastExamined, 100);
}

TEST_F(StatsTest, CountsEveryKindOfRecordAndWarnsOfSongsAboveTheMaximum) {
  store(1, SongListPage({{"A", {"a"}}, {"B", {}}, {"C", {"c"}}}));
  store(2, NothingFoundPage());
  kvs_->data()["no3"] = "\x81\xa4HTML\xa4<p/>";  // a stored page that is not the site's
  kvs_->data()["no50"] = "\xc1";                 // damaged
  // The damaged record at 50 carries the walk to 150, so 149 is reached; 149 in turn carries it to
  // 249, one short of the next song.
  store(149, SongListPage({{"D", {"d"}}}));
  store(250, SongListPage({{"E", {"e"}}}));  // beyond 100 empty numbers: not reached
  // Entry C still claims its lyric, so this leaves 5 entries, 3 readable lyrics (a, d, e) and 1
  // missing.
  kvs_->data().erase("no1-lyric2");
  kvs_->data()["local-max-id"] = "\x05";

  ArchiveStats stats;
  ASSERT_FALSE(CollectStats(archive_, &stats));
  EXPECT_EQ(FormatStats(stats),
            "songs: 6\n  song-list pages: 3\n  nothing-found pages: 1\n  other pages: 1\n"
            "  damaged records: 1 (no50; fetch them again to repair)\nentries: 5\nlyrics: 3\n"
            "missing lyric records: 1 (fetch again to repair)\nhighest song number: 250\n"
            "stored maximum: 5\nwarning: 2 songs with entries are stored above the maximum 5 "
            "(no149, no250) and are never served: the maximum ends at the first 100 numbers in a "
            "row without a song-list page; fetch the numbers between to bridge the gap\n");
  EXPECT_EQ(SongsAboveMax(archive_, 5), (std::vector<int64_t>{149, 250}));
  // The limit itself is excluded, so 149 drops out.
  EXPECT_EQ(SongsAboveMax(archive_, 149), (std::vector<int64_t>{250}));

  // A store that cannot list its keys is walked by number up to a gap of 100.
  ASSERT_FALSE(CollectStats(walkOnly_, &stats));
  EXPECT_EQ(FormatStats(stats),
            "songs: 5\n  song-list pages: 2\n  nothing-found pages: 1\n  other pages: 1\n"
            "  damaged records: 1 (no50; fetch them again to repair)\nentries: 4\nlyrics: 2\n"
            "missing lyric records: 1 (fetch again to repair)\nhighest song number: 149\n"
            "stored maximum: 5\nnumbers examined: 1..249\nwarning: 1 songs with entries are "
            "stored above the maximum 5 (no149) and are never served: the maximum ends at the "
            "first 100 numbers in a row without a song-list page; fetch the numbers between to "
            "bridge the gap\n");
  // Empty here means the keys cannot be listed, although no149 does lie above 5.
  EXPECT_TRUE(SongsAboveMax(walkOnly_, 5).empty());
}

// The first song lies just past 100 empty numbers, where a walk would already have ended; the key
// scan finds all six.
TEST_F(StatsTest, SongsAboveARunOfEmptyNumbersAreCounted) {
  for (int64_t n = 101; n <= 106; ++n) store(n, SongListPage({{"T", {"t"}}}));
  ArchiveStats stats;
  ASSERT_FALSE(CollectStats(archive_, &stats));
  EXPECT_EQ(stats.songs, 6);
  EXPECT_EQ(stats.songListPages, 6);
  EXPECT_EQ(stats.highestNumber, 106);
}

TEST_F(StatsTest, NamesTheDamagedRecordsUpToTwenty) {
  for (int64_t n = 1; n <= 22; ++n) kvs_->data()["no" + std::to_string(n)] = "\xa1x";
  ArchiveStats stats;
  ASSERT_FALSE(CollectStats(archive_, &stats));
  // The full count is kept in the vector; only the printed list stops at twenty.
  EXPECT_EQ(stats.damaged.size(), 22u);
  EXPECT_NE(FormatStats(stats).find(
                "  damaged records: 22 (no1, no2, no3, no4, no5, no6, no7, no8, no9, no10, no11, "
                "no12, no13, no14, no15, no16, no17, no18, no19, no20, ...; fetch them again to "
                "repair)\n"),
            std::string::npos)
      << FormatStats(stats);
}

TEST_F(StatsTest, StoreFailureIsAnErrorAndAnUnreadableMaximumIsShown) {
  kvs_->data()["local-max-id"] = "\xa0";
  ArchiveStats stats;
  ASSERT_FALSE(CollectStats(archive_, &stats));
  EXPECT_EQ(stats.maxError.rfind("unreadable: ", 0), 0u) << stats.maxError;

  // No song is stored, so the scan yields no number to read, and a failing read of the maximum is
  // merely noted. The error returned here therefore comes from the scan itself.
  kvs_->getError = vesk::Error::New("disk on fire");
  EXPECT_EQ(CollectStats(archive_, &stats).Text(), "disk on fire");
}

}  // namespace
}  // namespace kelo::tools
