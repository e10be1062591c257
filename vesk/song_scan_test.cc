#include "vesk/song_scan.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/leveldb_adapter.h"
#include "tests/support/fixture_archive.h"
#include "tests/support/memory_kvs.h"
#include "tests/support/temp_dir.h"
#include "vesk/internal/keys.h"
#include "vesk/vesk.h"

namespace vesk {
namespace {

// What reading song n gives, as text: its entries' titles and each lyric
// read's text or error.
std::string readSong(Vesk* df, int64_t n) {
  std::unique_ptr<Song> song;
  Error err = df->GetSong(n, &song, SongRead::WithoutPage);
  std::string out = err ? "error " + err.Text() : "ok";
  if (song == nullptr || !song->Entries) return out;
  for (const auto& entry : *song->Entries) {
    if (entry == nullptr) continue;
    out += " | " + entry->Title + ": ";
    std::shared_ptr<SongLyric> lyric;
    if (Error lyricErr = entry->GetLyric(&lyric)) out += "error " + lyricErr.Text() + " ";
    if (lyric != nullptr) out += lyric->Body;
  }
  return out;
}

// Each song is visited once, in key order, and reads through its handle as
// it reads through the whole store, whatever else lies between its keys.
TEST(ScanSongsTest, VisitsEachSongAsReadAlone) {
  auto kvs = std::make_unique<testing_support::MemoryKVS>();
  testing_support::MemoryKVS* store = kvs.get();
  testing_support::WriteFixtureSongs(store);
  for (int64_t n : {10, 11, 100}) {
    testing_support::writeSong(store, n, {{"t" + std::to_string(n), "a\nb"}, {"x", "c"}});
  }
  ASSERT_FALSE(store->Delete(internal::LyricKey(11, 1)));              // a lyric gone
  ASSERT_FALSE(store->Set(internal::LyricKey(100, 0), "\x81\xa4zz"));  // one that won't decode
  ASSERT_FALSE(store->Set(internal::SongKey(12), ""));                 // an empty song record
  ASSERT_FALSE(store->Set(internal::SongKey(13), "\xc1"));             // one that won't decode
  // Keys that belong to no song's reads.
  ASSERT_FALSE(store->Set("no010", "\x80"));
  ASSERT_FALSE(store->Set(internal::SongKey(10) + "-lyric01",
                          "\x81\xa4"
                          "Body\xa1q"));
  ASSERT_FALSE(store->Set(internal::LyricKey(3, 0),
                          "\x81\xa4"
                          "Body\xa1r"));
  ASSERT_FALSE(store->Set("notes", "n"));
  Vesk df(std::move(kvs));

  std::vector<int64_t> order;
  std::map<int64_t, std::string> scanned;
  ASSERT_FALSE(ScanSongs(store, 0, 1000, [&](int64_t n, Vesk* song) {
    order.push_back(n);
    scanned[n] = readSong(song, n);
    return true;
  }));
  EXPECT_EQ(order, (std::vector<int64_t>{1, 10, 100, 11, 12, 13, 2, 4, 5}));
  for (int64_t n = 0; n <= 101; ++n) {
    SCOPED_TRACE(n);
    if (scanned.count(n) != 0) {
      EXPECT_EQ(scanned[n], readSong(&df, n));
    } else {
      EXPECT_EQ(readSong(&df, n), "error id not found");
    }
  }

  // A range leaves the others out; a visit that says stop ends the scan.
  order.clear();
  ASSERT_FALSE(ScanSongs(store, 2, 11, [&](int64_t n, Vesk*) {
    order.push_back(n);
    return n != 11;
  }));
  EXPECT_EQ(order, (std::vector<int64_t>{10, 11}));
}

// What GetSongWithLyrics gives for song n, as text: the error, then each
// entry's title and attached lyric ("-" for none), without reading again.
std::string readWithLyrics(Vesk* df, int64_t n) {
  std::unique_ptr<Song> song;
  Error err = df->GetSongWithLyrics(n, &song);
  std::string out = err ? "error " + err.Text() : "ok";
  if (song == nullptr) return out + " (none)";
  if (!song->Entries) return out;
  for (const auto& entry : *song->Entries) {
    if (entry == nullptr) continue;
    out += " | " + entry->Title + ": ";
    out += entry->AttachedLyric() != nullptr ? entry->AttachedLyric()->Body : "-";
    if (entry->GetParent() != song.get()) out += " (unlinked)";
  }
  return out;
}

// The same built from GetSong and one GetLyric per entry: a lyric that
// GetLyric gives with an error counts as none.
std::string readRecordByRecord(Vesk* df, int64_t n) {
  std::unique_ptr<Song> song;
  Error err = df->GetSong(n, &song, SongRead::WithoutPage);
  std::string out = err ? "error " + err.Text() : "ok";
  if (song == nullptr) return out + " (none)";
  if (!song->Entries) return out;
  for (const auto& entry : *song->Entries) {
    if (entry == nullptr) continue;
    out += " | " + entry->Title + ": ";
    std::shared_ptr<SongLyric> lyric;
    out += !err && entry->HasLyric && !entry->GetLyric(&lyric) ? lyric->Body : "-";
  }
  return out;
}

// Forwards reads to a store but cannot be read in key order.
struct WithoutOrder : KVS {
  explicit WithoutOrder(KVS* inner) : store(inner) {}
  Error Close() override { return {}; }
  Error Delete(std::string_view key) override { return store->Delete(key); }
  Error Get(std::string_view key, std::string* value) override { return store->Get(key, value); }
  Error Set(std::string_view key, std::string_view value) override {
    return store->Set(key, value);
  }
  KVS* store;
};

// One pass over a song's keys gives what reading its records one by one
// gives, whatever lies around and between them, over a store that reads in
// key order (with no read of its own) and over one that does not.
TEST(GetSongWithLyricsTest, GivesWhatRecordByRecordReadsGive) {
  auto kvs = std::make_unique<testing_support::MemoryKVS>();
  testing_support::MemoryKVS* store = kvs.get();
  testing_support::WriteFixtureSongs(store);
  for (int64_t n : {-3, 10, 11, 100, 101}) {
    testing_support::writeSong(store, n, {{"t" + std::to_string(n), "a\nb"}, {"x", "c"}});
  }
  // Twelve entries, so that position 10 sorts before position 2.
  std::vector<std::pair<std::string, std::string>> many;
  for (int p = 0; p < 12; ++p)
    many.emplace_back("p" + std::to_string(p), "line " + std::to_string(p));
  many[4].second.clear();  // an entry without a lyric
  testing_support::writeSong(store, 14, many);
  ASSERT_FALSE(store->Delete(internal::LyricKey(11, 1)));              // a lyric gone
  ASSERT_FALSE(store->Set(internal::LyricKey(100, 0), "\x81\xa4zz"));  // one that won't decode
  ASSERT_FALSE(store->Set(internal::LyricKey(101, 1), ""));            // an empty one
  ASSERT_FALSE(store->Set(internal::LyricKey(101, 0), "\xc0"));        // nil: an empty text
  ASSERT_FALSE(store->Set(internal::SongKey(12), ""));                 // an empty song record
  ASSERT_FALSE(store->Set(internal::SongKey(13), "\xc1"));             // one that won't decode
  // A song record that decodes only in part: its first entry, then a byte
  // that is no value.
  constexpr char kPartial[] =
      "\x81\xa7"
      "Entries\x92\x82\xa8"
      "HasLyric\xc3\xa5"
      "Title\xa1t\xc1";
  ASSERT_FALSE(store->Set(internal::SongKey(15), std::string(kPartial, sizeof kPartial - 1)));
  ASSERT_FALSE(store->Set(internal::LyricKey(15, 0),
                          "\x81\xa4"
                          "Body\xa1q"));
  // Keys that belong to no song's reads, some between a song's own keys.
  ASSERT_FALSE(store->Set("no010", "\x80"));
  ASSERT_FALSE(store->Set(internal::SongKey(10) + "!", "\x80"));
  ASSERT_FALSE(store->Set(internal::SongKey(10) + "-a", "\x80"));
  ASSERT_FALSE(store->Set(internal::SongKey(10) + "-lyric01",
                          "\x81\xa4"
                          "Body\xa1q"));
  ASSERT_FALSE(store->Set(internal::SongKey(10) + "-lyricX",
                          "\x81\xa4"
                          "Body\xa1q"));
  ASSERT_FALSE(store->Set(internal::LyricKey(10, 7),
                          "\x81\xa4"
                          "Body\xa1s"));  // past the entries
  ASSERT_FALSE(store->Set(internal::LyricKey(3, 0),
                          "\x81\xa4"
                          "Body\xa1r"));  // of a gap
  ASSERT_FALSE(store->Set("notes", "n"));

  // The same records in a real store, whose scans stop at the prefix's end.
  testing_support::TempDir dir;
  std::unique_ptr<KVS> levelKvs;
  ASSERT_FALSE(kelo::OpenLevelDB(dir.Sub("kelo.db"), true, &levelKvs));
  for (const auto& [key, value] : store->data()) ASSERT_FALSE(levelKvs->Set(key, value));

  Vesk df(std::move(kvs));
  Vesk unordered(std::make_unique<WithoutOrder>(store));
  Vesk level(std::move(levelKvs));
  for (int64_t n = -4; n <= 102; ++n) {
    SCOPED_TRACE(n);
    const std::string expected = readRecordByRecord(&df, n);
    const int gets = store->gets;
    EXPECT_EQ(readWithLyrics(&df, n), expected);
    EXPECT_EQ(store->gets, gets) << "read record by record";
    EXPECT_EQ(readWithLyrics(&unordered, n), expected);
    EXPECT_EQ(readWithLyrics(&level, n), expected);
    // Each entry's record read alone, without the song's, as the entry
    // reads it.
    std::unique_ptr<Song> song;
    if (df.GetSong(n, &song, SongRead::WithoutPage) || song == nullptr || !song->Entries) continue;
    for (const auto& entry : *song->Entries) {
      if (entry == nullptr || !entry->HasLyric) continue;
      std::shared_ptr<SongLyric> viaEntry, alone;
      const Error entryErr = entry->GetLyric(&viaEntry);
      const Error aloneErr = level.GetEntryLyric(n, entry->GetIndex(), &alone);
      EXPECT_EQ(aloneErr.Text(), entryErr.Text()) << entry->Title;
      ASSERT_EQ(alone == nullptr, viaEntry == nullptr) << entry->Title;
      if (alone != nullptr) EXPECT_EQ(alone->Body, viaEntry->Body);
    }
  }
  EXPECT_NE(readWithLyrics(&df, 14).find("p3: line 3 | p4: - | p5: line 5"), std::string::npos);
  EXPECT_EQ(readWithLyrics(&df, 101), "ok | t101:  | x: -");
  EXPECT_EQ(readWithLyrics(&df, 15).rfind("error ", 0), 0u);

  store->getError = Error::New("disk on fire");
  std::unique_ptr<Song> song;
  EXPECT_EQ(df.GetSongWithLyrics(1, &song).Text(), "disk on fire");
  EXPECT_EQ(song, nullptr);
}

TEST(ScanSongsTest, StoreErrorsAndStoresWithoutOrder) {
  testing_support::MemoryKVS store;
  store.getError = Error::New("disk on fire");
  EXPECT_EQ(ScanSongs(&store, 0, 10, [](int64_t, Vesk*) { return true; }).Text(),
            store.getError.Text());

  struct Unordered : KVS {
    Error Close() override { return {}; }
    Error Delete(std::string_view) override { return {}; }
    Error Get(std::string_view, std::string*) override { return ErrKVSKeyNotFound; }
    Error Set(std::string_view, std::string_view) override { return {}; }
  } unordered;
  EXPECT_TRUE(
      ScanSongs(&unordered, 0, 10, [](int64_t, Vesk*) { return true; }).IsScanUnsupported());
}

}  // namespace
}  // namespace vesk
