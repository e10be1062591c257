#include "tools/store_page.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/memory_kvs.h"
#include "tests/support/temp_dir.h"
#include "tools/archive.h"
#include "tools/test_pages.h"

namespace kelo::tools {
namespace {

using namespace testing_pages;

class StorePageTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(OpenArchive(dir_.Sub("kelo.db"), true, &archive_)); }

  bool store(int64_t n, std::string html, StoredPage* page, PageFailure* failure,
             vesk::ScanMemo* verdicts = nullptr) {
    vesk::Song song(n, archive_.get());
    song.HTML = std::move(html);
    return StorePage(song, page, failure, verdicts);
  }

  // Declared before archive_ so that it is destroyed after it: the archive is released while its
  // directory object still exists.
  testing_support::TempDir dir_;
  std::unique_ptr<vesk::Vesk> archive_;
};

TEST_F(StorePageTest, StoresSongListAndNothingFoundPagesAndRefusesOthers) {
  StoredPage page;
  PageFailure failure;
  ASSERT_TRUE(
      store(1, SongListPage({{"A", {"a1", "a2"}}, {"B", {}}, {"C", {"c"}}}), &page, &failure));
  EXPECT_EQ(Describe(page), "stored, 3 entries, 2 lyrics");
  ASSERT_TRUE(store(2, NothingFoundPage(), &page, &failure));
  EXPECT_EQ(Describe(page), "stored, nothing found");
  // A song-list page without entries is not the nothing-found page.
  ASSERT_TRUE(store(3, SongListPage({}), &page, &failure));
  EXPECT_EQ(Describe(page), "stored, 0 entries, 0 lyrics");

  EXPECT_FALSE(store(4, ForeignPage(), &page, &failure));
  EXPECT_EQ(failure.message, "not a song page of the site (Invalid html state detected)");
  EXPECT_FALSE(failure.fatal);
  std::unique_ptr<vesk::Song> song;
  EXPECT_TRUE(archive_->GetSong(4, &song).IsSongIdNotFound());  // nothing written

  std::string lyric;
  ASSERT_FALSE(archive_->db()->Get("no1-lyric2", &lyric));
  EXPECT_NE(lyric.find('c'), std::string::npos);
}

TEST_F(StorePageTest, ASongIsCompleteOnlyWithEveryLyricRecord) {
  auto complete = [&](int64_t n) { return StoredKindOf(*archive_, n) != StoredKind::kIncomplete; };
  StoredPage page;
  PageFailure failure;
  ASSERT_TRUE(store(1, SongListPage({{"A", {"a"}}, {"B", {}}, {"C", {"c"}}}), &page, &failure));
  ASSERT_TRUE(store(2, NothingFoundPage(), &page, &failure));
  EXPECT_TRUE(complete(1));
  EXPECT_TRUE(complete(2));
  EXPECT_FALSE(complete(3));  // never stored

  // A run killed between the song record and its last lyric record.
  ASSERT_FALSE(archive_->db()->Delete("no1-lyric2"));
  EXPECT_FALSE(complete(1));
  // A lyric record that is there but empty is as good as missing.
  ASSERT_FALSE(archive_->db()->Set("no1-lyric2", ""));
  EXPECT_FALSE(complete(1));

  // A record written before extraction (Entries nil) and a damaged record.
  vesk::Song raw(5, archive_.get());
  raw.HTML = NothingFoundPage();
  ASSERT_FALSE(raw.UpdateSong());
  EXPECT_FALSE(complete(5));
  ASSERT_FALSE(archive_->db()->Set("no6", "\xc1"));
  EXPECT_FALSE(complete(6));
}

TEST_F(StorePageTest, TellsStoredSongsFromStoredNothingFoundPages) {
  StoredPage page;
  PageFailure failure;
  ASSERT_TRUE(store(1, SongListPage({{"A", {"a"}}}), &page, &failure));
  ASSERT_TRUE(store(2, NothingFoundPage(), &page, &failure));
  ASSERT_TRUE(store(3, SongListPage({}), &page, &failure));  // a song list without entries
  EXPECT_EQ(StoredKindOf(*archive_, 1), StoredKind::kSong);
  EXPECT_EQ(StoredKindOf(*archive_, 2), StoredKind::kNothingFound);
  // Songs 2 and 3 both have zero entries, so the entry count alone cannot tell the kinds apart.
  EXPECT_EQ(StoredKindOf(*archive_, 3), StoredKind::kSong);
  EXPECT_EQ(StoredKindOf(*archive_, 4), StoredKind::kIncomplete);
}

// The verdicts a write gives are those the local maximum's scan finds for
// the records written: with them the scan parses nothing and finds what the
// full scan finds. Song lists of one entry and none, nothing-found pages, a
// gap, a song stored again, a page refused.
TEST_F(StorePageTest, WrittenVerdictsAreWhatTheScanFinds) {
  const std::string kSong = SongListPage({{"A", {"a"}}});
  const std::string kEmptyList = SongListPage({});
  vesk::ScanMemo verdicts;
  StoredPage page;
  PageFailure failure;
  for (auto [n, html] : std::vector<std::pair<int64_t, std::string>>{{1, kSong},
                                                                     {2, NothingFoundPage()},
                                                                     {3, kEmptyList},
                                                                     {50, kSong},
                                                                     {151, kSong},
                                                                     {3, NothingFoundPage()},
                                                                     {60, NothingFoundPage()}}) {
    ASSERT_TRUE(store(n, html, &page, &failure, &verdicts)) << n;
  }
  EXPECT_FALSE(store(4, ForeignPage(), &page, &failure, &verdicts));
  ASSERT_FALSE(archive_->UpdateLocalMaxId());
  int64_t full = 0, remembered = -1, parsed = -1;
  ASSERT_FALSE(archive_->GetLocalMaxId(&full));
  EXPECT_EQ(full, 50);
  ASSERT_FALSE(archive_->UpdateLocalMaxIdRemembering(&parsed, &verdicts));
  ASSERT_FALSE(archive_->GetLocalMaxId(&remembered));
  EXPECT_EQ(remembered, full);
  EXPECT_EQ(parsed, 0);
  EXPECT_EQ(verdicts.size(), 6u);  // no1, no2, no3 (its last write), no50, no151, no60
}

// Any store that writes a batch at once takes a song, all of it or, when its
// commit fails, none; one that cannot is refused before anything is written.
TEST_F(StorePageTest, WritesOnlyThroughAStoreThatCanWriteASongAtOnce) {
  auto* kvs = new testing_support::MemoryKVS;
  vesk::Vesk memory{std::unique_ptr<vesk::KVS>(kvs)};
  vesk::Song song(1, &memory);
  song.HTML = SongListPage({{"A", {"a"}}, {"B", {"b"}}});
  StoredPage page;
  PageFailure failure;
  ASSERT_TRUE(StorePage(song, &page, &failure)) << failure.message;
  EXPECT_NE(StoredKindOf(memory, 1), StoredKind::kIncomplete);

  kvs->setError = vesk::Error::New("full");
  kvs->failSetKey = "no2-lyric1";
  vesk::Song second(2, &memory);
  second.HTML = song.HTML;
  EXPECT_FALSE(StorePage(second, &page, &failure));
  EXPECT_EQ(failure.message, "cannot write the archive: full");
  EXPECT_TRUE(failure.fatal);
  EXPECT_FALSE(kvs->Has("no2")) << "the song record waits for the lyric records";
  EXPECT_FALSE(kvs->Has("no2-lyric0"));

  struct NoBatch : testing_support::MemoryKVS {
    vesk::Error NewBatch(std::unique_ptr<vesk::KVSBatch>* batch) override {
      return KVS::NewBatch(batch);
    }
  };
  auto* plain = new NoBatch;
  vesk::Vesk unbatched{std::unique_ptr<vesk::KVS>(plain)};
  vesk::Song third(1, &unbatched);
  third.HTML = song.HTML;
  failure = {};
  EXPECT_FALSE(StorePage(third, &page, &failure));
  EXPECT_EQ(failure.message,
            "cannot write the archive: the archive's store cannot write a song at once");
  EXPECT_TRUE(failure.fatal);
  EXPECT_TRUE(plain->data().empty());
}

}  // namespace
}  // namespace kelo::tools
