/*
 * Stores a song in an in-memory archive, removes one of its lyric records and compares the whole
 * JSON text after reading the song back. A second song that was never filled or stored shows the
 * output for a missing page and a null entry list.
 */
#include "tools/song_json.h"

#include <gtest/gtest.h>

#include "tests/support/memory_kvs.h"
#include "tools/test_pages.h"
#include "vesk/vesk.h"

namespace kelo::tools {
namespace {

TEST(SongToJSONTest, ShowsEntriesWithTheirLinesOrWhyTheyAreMissing) {
  vesk::Vesk archive(std::make_unique<testing_support::MemoryKVS>());
  vesk::Song song(7, &archive);
  song.HTML = testing_pages::SongListPage({{"A", {"a1", "", "a\"2"}}, {"B", {}}, {"C", {"c"}}});
  song.Received = 1380000000;
  ASSERT_FALSE(song.RegenerateSongEntriesFromHTML());
  ASSERT_FALSE(song.UpdateSong());
  // Lyric records are numbered by the entry's position from 0, counting entries without a lyric,
  // so this one belongs to C.
  ASSERT_FALSE(archive.db()->Delete("no7-lyric2"));

  // Reading the song afresh makes GetLyric go to the store, where C's record is now gone.
  std::unique_ptr<vesk::Song> stored;
  ASSERT_FALSE(archive.GetSong(7, &stored));
  EXPECT_EQ(SongToJSON(*stored), R"({
  "Number": 7,
  "Received": 1380000000,
  "HTMLBytes": )" + std::to_string(song.HTML->size()) +
                                     R"(,
  "Page": "song-list",
  "Entries": [
    {"Title": "A", "HasLyric": true, "Lines": [
        "a1",
        "",
        "a\"2"
      ]},
    {"Title": "B", "HasLyric": false},
    {"Title": "C", "HasLyric": true, "LyricError": "key not found"}
  ]
}
)");

  vesk::Song bare(8, &archive);
  EXPECT_EQ(SongToJSON(bare), R"({
  "Number": 8,
  "Received": 0,
  "HTMLBytes": 0,
  "Page": "invalid: no page stored",
  "Entries": null
}
)");
}

}  // namespace
}  // namespace kelo::tools
