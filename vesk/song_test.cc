/*
 * Tests how songs, their lyrics and the local maximum number are read from and written to a
 * key-value store through a Vesk handle. Raw records are placed in an in-memory store under keys
 * such as no42 and no42-lyric0, and the checks look at the results, the bytes left behind and the
 * count of reads, which tells a cached answer from a fresh one. Reading a song links its entries
 * but attaches no lyric; an entry loads its own later through GetLyric. Writing stores the song
 * record first, then works through the lyric positions. One test repeats the round trip over
 * LevelDB.
 */
#include "vesk/song.h"

#include <gtest/gtest.h>

#include <thread>

#include "store/leveldb_adapter.h"
#include "tests/support/hex.h"
#include "tests/support/memory_kvs.h"
#include "tests/support/temp_dir.h"
#include "vesk/vesk.h"

namespace vesk {
namespace {

using testing_support::FromHex;

using testing_support::MemoryKVS;

// Serves both as input for the read tests and as the exact bytes the write tests expect from
// twoEntrySong, so the two must change together.
const std::string kTwoEntrySong = FromHex(
    "83 a7 45 6e 74 72 69 65 73 92 82 a8 48 61 73 4c 79 72 69 63 c3 a5 54 69 74 6c 65 a1 41 82 "
    "a8 48 61 73 4c 79 72 69 63 c2 a5 54 69 74 6c 65 a1 42 a4 48 54 4d 4c a3 3c 70 3e a8 52 65 "
    "63 65 69 76 65 64 d2 52 41 21 00");
const std::string kLyricAB = FromHex("81 a4 42 6f 64 79 a3 61 0a 62");

// A handle over an in-memory store that the test keeps a pointer to.
struct MemoryArchive {
  // The handle owns the store, and kvs is a borrowed pointer to the same object, so it must not be
  // deleted. Members are initialised in declaration order, so kvs has to stay declared before
  // vesk, which is built from it.
  MemoryArchive() : kvs(new MemoryKVS), vesk(std::unique_ptr<KVS>(kvs)) {}
  MemoryKVS* kvs;
  Vesk vesk;
};

TEST(LocalMaxIdTest, EmptyOrFailedReadsLeaveTheCacheEmpty) {
  MemoryArchive a;
  int64_t id = -1;
  EXPECT_TRUE(a.vesk.GetLocalMaxId(&id).IsKeyNotFound());
  EXPECT_EQ(id, 0);

  a.kvs->data()["local-max-id"] = "";
  EXPECT_FALSE(a.vesk.GetLocalMaxId(&id));
  EXPECT_EQ(id, 0);

  a.kvs->data()["local-max-id"] = FromHex("a0");
  EXPECT_TRUE(a.vesk.GetLocalMaxId(&id));

  // The value is big-endian: 0x04 * 256 + 0xd2 = 1024 + 210 = 1234.
  a.kvs->data()["local-max-id"] = FromHex("d1 04 d2");
  EXPECT_FALSE(a.vesk.GetLocalMaxId(&id));
  EXPECT_EQ(id, 1234);
  // Four calls made four reads, so none of the first three outcomes (absent, empty, undecodable)
  // filled the cache.
  EXPECT_EQ(a.kvs->gets, 4);
}

TEST(LocalMaxIdTest, FirstSuccessfulReadIsCachedAndLaterStoreChangesDoNotLeak) {
  MemoryArchive a;
  a.kvs->data()["local-max-id"] = FromHex("64");
  int64_t id = 0;
  ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));
  EXPECT_EQ(id, 100);

  a.kvs->data()["local-max-id"] = FromHex("01");
  ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));
  EXPECT_EQ(id, 100);
  a.kvs->data().erase("local-max-id");
  ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));
  EXPECT_EQ(id, 100);
  // The changed record and the erased one were never looked at: three calls, one read.
  EXPECT_EQ(a.kvs->gets, 1);
}

// Whether the cache is set depends on a value being held, not on that value being nonzero.
// Treating 0 as unset would make the second call read the store again.
TEST(LocalMaxIdTest, ZeroIsCachedLikeAnyValue) {
  MemoryArchive a;
  a.kvs->data()["local-max-id"] = FromHex("00");
  int64_t id = -1;
  ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));
  ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));
  EXPECT_EQ(id, 0);
  EXPECT_EQ(a.kvs->gets, 1);
}

// Run under ThreadSanitizer too (KELO_TSAN): concurrent first readers race to fill.
TEST(LocalMaxIdTest, ConcurrentReadersSeeNoValueOrAWholeOne) {
  // The cache fills once per handle, so each round needs a fresh archive to start the race again.
  for (int round = 0; round < 20; round++) {
    MemoryArchive a;
    // This is 0x100000007, with bits set in both 32-bit halves, so a half-written value would
    // differ from the expected one and be counted as wrong.
    a.kvs->data()["local-max-id"] = FromHex("d3 00 00 00 01 00 00 00 07");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; i++) {
          int64_t id = 0;
          if (a.vesk.GetLocalMaxId(&id) || id != 0x100000007LL) wrong++;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
  }
}

TEST(GetSongTest, DecodesTheStoredPageAndSetsBackLinks) {
  MemoryArchive a;
  a.kvs->data()["no42"] = kTwoEntrySong;
  std::unique_ptr<Song> song;
  ASSERT_FALSE(a.vesk.GetSong(42, &song));
  EXPECT_EQ(song->GetIndex(), 42);
  EXPECT_EQ(song->GetParent(), &a.vesk);
  EXPECT_EQ(song->Received, 1380000000);
  EXPECT_EQ(song->HTML, "<p>");
  ASSERT_EQ(song->Entries->size(), 2u);
  for (int p = 0; p < 2; p++) {
    const SongEntry& e = *(*song->Entries)[p];
    EXPECT_EQ(e.GetIndex(), p);
    EXPECT_EQ(e.GetParent(), song.get());
    // HasLyric only says that a lyric exists. Even for entry 0, where it is true, nothing is
    // attached until GetLyric is called.
    EXPECT_EQ(e.AttachedLyric(), nullptr);
  }
  EXPECT_EQ((*song->Entries)[0]->Title, "A");
  EXPECT_TRUE((*song->Entries)[0]->HasLyric);
  EXPECT_FALSE((*song->Entries)[1]->HasLyric);
  EXPECT_EQ(a.kvs->gets, 1) << "no lyric record is read";
}

TEST(GetSongTest, MissingEmptyNilAndBrokenRecords) {
  MemoryArchive a;
  std::unique_ptr<Song> song;
  EXPECT_TRUE(a.vesk.GetSong(1, &song).IsSongIdNotFound());
  EXPECT_EQ(song, nullptr);

  // An empty record counts as no song, unlike the nil record below, which decodes to a song with
  // its number set and no fields.
  a.kvs->data()["no1"] = "";
  EXPECT_TRUE(a.vesk.GetSong(1, &song).IsSongIdNotFound());

  a.kvs->data()["no1"] = FromHex("c0");
  ASSERT_FALSE(a.vesk.GetSong(1, &song));
  EXPECT_EQ(song->GetIndex(), 1);
  EXPECT_FALSE(song->HTML);
  EXPECT_FALSE(song->Entries);

  a.kvs->data()["no1"] = FromHex("a1 41");
  Error err = a.vesk.GetSong(1, &song);
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.IsSongIdNotFound());
  ASSERT_NE(song, nullptr) << "a record that does not decode still yields the song";
  EXPECT_EQ(song->GetParent(), &a.vesk);

  // The song left by the previous read is still held here, so the null check shows that a store
  // error clears the output.
  a.kvs->getError = Error::New("disk on fire");
  EXPECT_EQ(a.vesk.GetSong(1, &song).Text(), a.kvs->getError.Text());
  EXPECT_EQ(song, nullptr);
}

TEST(GetSongTest, WithoutPageReadsAllButThePageAndFailsAlike) {
  static const char* const kRecords[] = {
      "c0",                                                        // empty but present
      "81 a4 48 54 4d 4c c4 03 3c 70 3e",                          // the page as bin
      "81 a4 48 54 4d 4c 01",                                      // the page as an integer
      "81 a4 48 54 4d 4c a5 3c 70",                                // the page cut short
      "82 a4 48 54 4d 4c a1 78 a8 52 65 63 65 69 76 65 64 a1 41",  // Received as a string
  };
  std::vector<std::string> records = {kTwoEntrySong};
  for (const char* hex : kRecords) records.push_back(FromHex(hex));
  for (const std::string& record : records) {
    MemoryArchive a;
    a.kvs->data()["no7"] = record;
    std::unique_ptr<Song> whole, lean;
    Error wholeErr = a.vesk.GetSong(7, &whole);
    Error leanErr = a.vesk.GetSong(7, &lean, SongRead::WithoutPage);
    SCOPED_TRACE(testing_support::ToHex(record));
    // Only the presence of an error is compared, not its text. Skipping the page must still notice
    // a page of the wrong type or one cut short.
    EXPECT_EQ(bool(leanErr), bool(wholeErr));
    ASSERT_NE(lean, nullptr);
    EXPECT_FALSE(lean->HTML);
    EXPECT_EQ(lean->Received, whole->Received);
    ASSERT_EQ(bool(lean->Entries), bool(whole->Entries));
    // Records without an entry list have nothing further to compare.
    if (!whole->Entries) continue;
    ASSERT_EQ(lean->Entries->size(), whole->Entries->size());
    for (size_t p = 0; p < whole->Entries->size(); p++) {
      EXPECT_EQ((*lean->Entries)[p]->Title, (*whole->Entries)[p]->Title);
      EXPECT_EQ((*lean->Entries)[p]->GetParent(), lean.get());
    }
  }
}

// Builds in memory the song that kTwoEntrySong encodes, with a lyric attached to A and none to B.
// No position is set on the entries: their order in the list decides it, so A's lyric is written
// under no42-lyric0.
std::unique_ptr<Song> twoEntrySong(Vesk* parent) {
  auto song = std::make_unique<Song>(42, parent);
  song->HTML = "<p>";
  song->Received = 1380000000;
  song->Entries.emplace();
  auto a = std::make_unique<SongEntry>();
  a->Title = "A";
  a->HasLyric = true;
  a->AttachLyric(std::make_shared<SongLyric>("a\nb"));
  auto b = std::make_unique<SongEntry>();
  b->Title = "B";
  song->Entries->push_back(std::move(a));
  song->Entries->push_back(std::move(b));
  return song;
}

TEST(UpdateSongTest, WritesSongThenLyricsAndDeletesPositionsWithout) {
  MemoryArchive a;
  // Position 1 belongs to B, which has no lyric, so writing the song has to remove this leftover
  // record.
  a.kvs->data()["no42-lyric1"] = "stale";
  ASSERT_FALSE(twoEntrySong(&a.vesk)->UpdateSong());
  EXPECT_EQ(a.kvs->data()["no42"], kTwoEntrySong);
  EXPECT_EQ(a.kvs->data()["no42-lyric0"], kLyricAB);
  EXPECT_FALSE(a.kvs->Has("no42-lyric1"));
}

TEST(UpdateSongTest, UpdateSong2WritesToTheGivenStoreOnly) {
  MemoryArchive a;
  MemoryKVS other;
  ASSERT_FALSE(twoEntrySong(&a.vesk)->UpdateSong2(&other));
  // The song's parent is the handle over a, yet nothing may reach that store.
  EXPECT_TRUE(a.kvs->data().empty());
  EXPECT_EQ(other.data()["no42"], kTwoEntrySong);
  EXPECT_EQ(other.data()["no42-lyric0"], kLyricAB);
}

TEST(UpdateSongTest, FewerEntriesLeaveHigherPositionsAlone) {
  MemoryArchive a;
  for (int p = 0; p < 5; p++) a.kvs->data()["no42-lyric" + std::to_string(p)] = "old";
  auto song = twoEntrySong(&a.vesk);
  // With three entries against five old lyrics, position 0 is overwritten, 1 and 2 are deleted,
  // and 3 and 4 lie past the list and stay.
  song->Entries->push_back(std::make_unique<SongEntry>());
  ASSERT_FALSE(song->UpdateSong());
  EXPECT_EQ(a.kvs->data()["no42-lyric0"], kLyricAB);
  EXPECT_FALSE(a.kvs->Has("no42-lyric1"));
  EXPECT_FALSE(a.kvs->Has("no42-lyric2"));
  EXPECT_EQ(a.kvs->data()["no42-lyric3"], "old");
  EXPECT_EQ(a.kvs->data()["no42-lyric4"], "old");
}

TEST(UpdateSongTest, NoEntriesWritesTheSongRecordOnly) {
  MemoryArchive a;
  a.kvs->data()["no7-lyric0"] = "kept";
  Song song(7, &a.vesk);
  ASSERT_FALSE(song.UpdateSong());
  // The two records are the new song record and the lyric that was already there. Without an entry
  // list no lyric position is touched.
  EXPECT_EQ(a.kvs->data().size(), 2u);
  EXPECT_EQ(a.kvs->data()["no7-lyric0"], "kept");
}

TEST(UpdateSongTest, FailuresStopTheWritesAndAreReported) {
  MemoryArchive a;
  a.kvs->setError = Error::New("full");
  // Limits the failure to this one key, so the song record before it is still written. A failed
  // update can therefore leave a new song record beside old lyrics.
  a.kvs->failSetKey = "no42-lyric0";
  EXPECT_EQ(twoEntrySong(&a.vesk)->UpdateSong().Text(), a.kvs->setError.Text());
  EXPECT_TRUE(a.kvs->Has("no42")) << "the song record written before stays";

  MemoryArchive b;
  b.kvs->deleteError = Error::New("cannot delete");
  EXPECT_FALSE(twoEntrySong(&b.vesk)->UpdateSong()) << "a failing delete is ignored";

  // A song without a parent has no store to write to, so the update must report an error.
  Song orphan(1, nullptr);
  EXPECT_TRUE(orphan.UpdateSong());
}

TEST(UpdateSongTest, ReadBackSongKeepsItsStoredLyricsWhenWrittenAgain) {
  MemoryArchive a;
  ASSERT_FALSE(twoEntrySong(&a.vesk)->UpdateSong());
  std::unique_ptr<Song> song;
  ASSERT_FALSE(a.vesk.GetSong(42, &song));
  // The song now has an entry with HasLyric set but no lyric attached. Writing it must not take
  // that for a missing lyric and delete or blank the stored one.
  song->Received = 1;
  ASSERT_FALSE(song->UpdateSong());
  EXPECT_EQ(a.kvs->data()["no42-lyric0"], kLyricAB);

  // A lyric that cannot be read is left as it is, never replaced by an empty one.
  a.kvs->data()["no42-lyric0"] = "\xc1";
  // Succeeds despite the broken lyric, because GetSong does not read lyric records.
  ASSERT_FALSE(a.vesk.GetSong(42, &song));
  ASSERT_FALSE(song->UpdateSong());
  EXPECT_EQ(a.kvs->data()["no42-lyric0"], "\xc1");
}

TEST(GetLyricTest, LoadsOnceAndLinksBack) {
  MemoryArchive a;
  a.kvs->data()["no42"] = kTwoEntrySong;
  a.kvs->data()["no42-lyric0"] = kLyricAB;
  std::unique_ptr<Song> song;
  ASSERT_FALSE(a.vesk.GetSong(42, &song));
  SongEntry& entry = *(*song->Entries)[0];
  std::shared_ptr<SongLyric> first, second;
  ASSERT_FALSE(entry.GetLyric(&first));
  ASSERT_FALSE(entry.GetLyric(&second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->Body, "a\nb");
  EXPECT_EQ(first->GetParent(), &entry);
  // One read for the song and one for the lyric; the second GetLyric returned the attached object.
  EXPECT_EQ(a.kvs->gets, 2);

  // Asked twice to show that the refusal repeats, and that the output, still holding A's lyric at
  // first, is set to null.
  for (int i = 0; i < 2; i++) {
    Error err = (*song->Entries)[1]->GetLyric(&first);
    EXPECT_EQ(err.Text(), "This is no lyric entry");
    EXPECT_EQ(first, nullptr);
  }
}

TEST(GetLyricTest, MissingOrEmptyRecordAttachesNothingAndIsRetried) {
  MemoryArchive a;
  a.kvs->data()["no42"] = kTwoEntrySong;
  std::unique_ptr<Song> song;
  ASSERT_FALSE(a.vesk.GetSong(42, &song));
  SongEntry& entry = *(*song->Entries)[0];
  std::shared_ptr<SongLyric> lyric;
  // An absent record gives the store's own key-not-found error, while the empty one below gives
  // "lyric not found"; IsNotFound holds for the latter too.
  EXPECT_TRUE(entry.GetLyric(&lyric).IsKeyNotFound());
  a.kvs->data()["no42-lyric0"] = "";
  Error err = entry.GetLyric(&lyric);
  EXPECT_EQ(err.Text(), "lyric not found");
  EXPECT_TRUE(err.IsNotFound());
  EXPECT_EQ(entry.AttachedLyric(), nullptr);
  // Since neither failure attached anything, the entry reads the store again and finds the new
  // record.
  a.kvs->data()["no42-lyric0"] = kLyricAB;
  ASSERT_FALSE(entry.GetLyric(&lyric));
  EXPECT_EQ(lyric->Body, "a\nb");
}

TEST(GetLyricTest, UndecodableRecordIsAttachedWithItsError) {
  MemoryArchive a;
  a.kvs->data()["no42"] = kTwoEntrySong;
  a.kvs->data()["no42-lyric0"] = FromHex("01");
  std::unique_ptr<Song> song;
  ASSERT_FALSE(a.vesk.GetSong(42, &song));
  std::shared_ptr<SongLyric> lyric;
  EXPECT_TRUE((*song->Entries)[0]->GetLyric(&lyric));
  ASSERT_NE(lyric, nullptr);
  // The decoding error is reported by the first call only, so a caller that ignores it cannot
  // learn of it from a later one.
  EXPECT_FALSE((*song->Entries)[0]->GetLyric(&lyric)) << "attached: later calls succeed";
}

// Lines are split at newlines and empty ones dropped, while a line holding a space or a carriage
// return is kept. Blocks are split at each double newline and end in a newline, added where it is
// lacking. For example "a\n\n\nb" splits after "a" into "a" and "\nb", giving "a\n" and "\nb\n";
// an empty text still gives one block, "\n".
TEST(LyricTextTest, LinesAndBlocks) {
  static const struct {
    const char* body;
    std::vector<std::string_view> lines;
    std::vector<std::string> blocks;
  } kCases[] = {
      {"a\n\nb\n", {"a", "b"}, {"a\n", "b\n"}},
      {"", {}, {"\n"}},
      {"\n", {}, {"\n"}},
      {" \nx", {" ", "x"}, {" \nx\n"}},
      {"a\r\nb", {"a\r", "b"}, {"a\r\nb\n"}},
      {"a\nb\n\nc", {"a", "b", "c"}, {"a\nb\n", "c\n"}},
      {"a\n\n\nb", {"a", "b"}, {"a\n", "\nb\n"}},
      {"a\n", {"a"}, {"a\n"}},
      {"a\n\n", {"a"}, {"a\n", "\n"}},
      {"\na", {"a"}, {"\na\n"}},
  };
  for (const auto& c : kCases) {
    SongLyric lyric(c.body);
    EXPECT_EQ(lyric.GetLines(), c.lines) << c.body;
    EXPECT_EQ(lyric.GetBlocks(), c.blocks) << c.body;
  }
}

TEST(ArchiveOnLevelDBTest, SongAndLyricsRoundTripThroughTheRealStore) {
  testing_support::TempDir dir;
  std::unique_ptr<KVS> kvs;
  ASSERT_FALSE(kelo::OpenLevelDB(dir.Sub("kelo.db"), true, &kvs));
  Vesk vesk(std::move(kvs));
  ASSERT_FALSE(twoEntrySong(&vesk)->UpdateSong());
  std::string raw;
  // Reads through the store itself, so the stored bytes are compared and not just what decodes
  // from them.
  ASSERT_FALSE(vesk.db()->Get("no42", &raw));
  EXPECT_EQ(raw, kTwoEntrySong);

  // A large record read first must leave nothing behind for the smaller reads
  // after it, which reuse the thread's read buffer.
  Song big(41, &vesk);
  // 1 << 20 is 1,048,576 bytes of page, far more than the song 42 record read after it.
  big.HTML = std::string(1 << 20, 'x');
  big.Entries.emplace();
  ASSERT_FALSE(big.UpdateSong());
  std::unique_ptr<Song> song;
  ASSERT_FALSE(vesk.GetSong(41, &song));
  EXPECT_EQ(song->HTML, big.HTML);

  ASSERT_FALSE(vesk.GetSong(42, &song, SongRead::WithoutPage));
  EXPECT_FALSE(song->HTML);
  ASSERT_FALSE(vesk.GetSong(42, &song));
  EXPECT_EQ(song->HTML, "<p>");
  std::shared_ptr<SongLyric> lyric;
  ASSERT_FALSE((*song->Entries)[0]->GetLyric(&lyric));
  EXPECT_EQ(lyric->Body, "a\nb");
  EXPECT_TRUE(vesk.GetSong(43, &song).IsSongIdNotFound());
  // Close comes last, as the handle allows no operation after it.
  EXPECT_FALSE(vesk.Close());
}

}  // namespace
}  // namespace vesk
