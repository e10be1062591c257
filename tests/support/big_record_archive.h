// An archive that is small to hold but costly to read: one song (the local
// maximum is 1) whose record carries a 1 MB page and 1,000 entries, none of
// them with a lyric text, so no lyric record exists.
//
// Composition works on it as on any archive whose songs are all unusable:
// every try draws song 0 (no record) or song 1 (no candidate text) and fails,
// and each pick yields its fallback lines after 100 tries. About half of
// those tries read the whole 1 MB record, some 500 reads for a lyric of ten
// picks; that is what the archive exposes.
#ifndef TESTS_SUPPORT_BIG_RECORD_ARCHIVE_H_
#define TESTS_SUPPORT_BIG_RECORD_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/fixture_archive.h"
#include "vesk/kvs.h"
#include "vesk/song.h"

namespace testing_support {

inline constexpr size_t kBigRecordPageBytes = size_t{1} << 20;
inline constexpr int kBigRecordEntries = 1000;

// Writes song 1 and "local-max-id" 1 into `kvs`. The page is markup and
// varied kana, so that it compresses about as badly as a real one. Throws
// std::runtime_error on a write error.
inline void WriteBigRecordArchive(vesk::KVS* kvs, size_t pageBytes = kBigRecordPageBytes,
                                  int entries = kBigRecordEntries) {
  static constexpr char kKana[][4] = {"あ", "い", "う", "え", "お", "か", "き", "く",
                                      "け", "こ", "さ", "し", "す", "せ", "そ", "た",
                                      "ち", "つ", "て", "と", "な", "に", "ぬ", "ね"};
  vesk::Song song(1, nullptr);
  song.Received = 1380000000;
  std::string html = "<html><body><div id=\"contents_outline\">\n";
  uint64_t state = 88172645463325252ull;  // xorshift64: fixed, so the archive is too
  while (html.size() < pageBytes) {
    html += "<li><a href=\"songlist.php?key=no%3A" + std::to_string(state % 99999) + "\">";
    for (int i = 0; i < 12; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      html += kKana[state % std::size(kKana)];
    }
    html += "</a></li>\n";
  }
  song.HTML = std::move(html);
  song.Entries.emplace();
  for (int e = 0; e < entries; ++e) {
    auto entry = std::make_unique<vesk::SongEntry>();
    entry->Title = "インスト " + std::to_string(e + 1);
    entry->HasLyric = false;
    song.Entries->push_back(std::move(entry));
  }
  if (vesk::Error err = song.UpdateSong2(kvs)) throw std::runtime_error(err.Text());
  WriteLocalMaxId(kvs, 1);
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_BIG_RECORD_ARCHIVE_H_
