#include "vesk/song_scan.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixture_archive.h"
#include "tests/support/memory_kvs.h"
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
