#include "tools/stats.h"

#include <gtest/gtest.h>

#include "tests/support/memory_kvs.h"
#include "tools/test_pages.h"
#include "vesk/song.h"

namespace kelo::tools {
namespace {

using namespace testing_pages;

class StatsTest : public testing::Test {
 protected:
  StatsTest() : kvs_(new testing_support::MemoryKVS), archive_(std::unique_ptr<vesk::KVS>(kvs_)) {}

  void store(int64_t n, std::string html) {
    vesk::Song song(n, &archive_);
    song.HTML = std::move(html);
    ASSERT_FALSE(song.RegenerateSongEntriesFromHTML());
    ASSERT_FALSE(song.UpdateSong());
  }

  testing_support::MemoryKVS* kvs_;
  vesk::Vesk archive_;
};

TEST_F(StatsTest, EmptyArchive) {
  ArchiveStats stats;
  ASSERT_FALSE(CollectStats(archive_, &stats));
  EXPECT_EQ(FormatStats(stats),
            "songs: 0\n  song-list pages: 0\n  nothing-found pages: 0\nentries: 0\nlyrics: 0\n"
            "highest song number: 0\nstored maximum: not recorded (run update-max)\n"
            "numbers examined: 1..100\n");
}

TEST_F(StatsTest, CountsEveryKindOfRecordUpToAGapOf100) {
  store(1, SongListPage({{"A", {"a"}}, {"B", {}}, {"C", {"c"}}}));
  store(2, NothingFoundPage());
  kvs_->data()["no3"] = "\x81\xa4HTML\xa4<p/>";  // a stored page that is not the site's
  kvs_->data()["no50"] = "\xc1";                 // damaged
  store(149, SongListPage({{"D", {"d"}}}));
  store(250, SongListPage({{"E", {"e"}}}));  // beyond 100 empty numbers: not reached
  kvs_->data().erase("no1-lyric2");
  kvs_->data()["local-max-id"] = "\x05";

  ArchiveStats stats;
  ASSERT_FALSE(CollectStats(archive_, &stats));
  EXPECT_EQ(FormatStats(stats),
            "songs: 5\n  song-list pages: 2\n  nothing-found pages: 1\n  other pages: 1\n"
            "  damaged records: 1 (no50; fetch them again to repair)\nentries: 4\nlyrics: 2\n"
            "missing lyric records: 1 (fetch again to repair)\nhighest song number: 149\n"
            "stored maximum: 5\nnumbers examined: 1..249\n");
}

TEST_F(StatsTest, NamesTheDamagedRecordsUpToTwenty) {
  for (int64_t n = 1; n <= 22; ++n) kvs_->data()["no" + std::to_string(n)] = "\xa1x";
  ArchiveStats stats;
  ASSERT_FALSE(CollectStats(archive_, &stats));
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

  kvs_->getError = vesk::Error::New("disk on fire");
  EXPECT_EQ(CollectStats(archive_, &stats).Text(), "disk on fire");
}

}  // namespace
}  // namespace kelo::tools
