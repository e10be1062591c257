// A small song archive for tests of the service: a few songs with Japanese
// lyric texts, one entry whose title and lines hold markup, a song without
// any lyric and a gap in the numbering.
#ifndef TESTS_SUPPORT_FIXTURE_ARCHIVE_H_
#define TESTS_SUPPORT_FIXTURE_ARCHIVE_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/internal/keys.h"
#include "vesk/internal/record_codec.h"
#include "vesk/kvs.h"
#include "vesk/song.h"

namespace testing_support {

// The highest song number the fixture holds.
inline constexpr int64_t kFixtureMaxId = 5;

// A title and a line that must reach a page as text, never as markup.
inline constexpr char kMarkupTitle[] = "<b>Bold</b> & \"quoted\"";
inline constexpr char kMarkupLine[] = "<script>alert(1)</script> & <i>x</i>";

inline void writeSong(vesk::KVS* kvs, int64_t n,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
  vesk::Song song(n, nullptr);
  song.HTML = "<html>song " + std::to_string(n) + "</html>";
  song.Received = 1380000000;
  song.Entries.emplace();
  for (const auto& [title, body] : entries) {
    auto entry = std::make_unique<vesk::SongEntry>();
    entry->Title = title;
    entry->HasLyric = !body.empty();
    if (entry->HasLyric) entry->AttachLyric(std::make_shared<vesk::SongLyric>(body));
    song.Entries->push_back(std::move(entry));
  }
  if (vesk::Error err = song.UpdateSong2(kvs)) throw std::runtime_error(err.Text());
}

// Writes songs 1, 2, 4 and 5 (3 is a gap; 5 has no lyric text).
inline void WriteFixtureSongs(vesk::KVS* kvs) {
  writeSong(kvs, 1,
            {{"朝の歌", "朝が来た\n窓を開けて\n光が差す\n\n鳥が鳴く\n今日も行こう\n　\n"},
             {"インスト", ""},
             {kMarkupTitle, std::string(kMarkupLine) + "\nタブ\tの行\n二行目"}});
  writeSong(kvs, 2, {{"夜の歌", "星が光る\n月が昇る\n風が吹く\n夢を見る\n眠れない夜\n君を想う\n"}});
  writeSong(kvs, 4, {{"雨", "雨が降る\r\n傘をさして\n歩いていく\n水たまり\n"}});
  writeSong(kvs, 5, {{"無題", ""}});
}

// Writes the record "local-max-id" holding `id`.
inline void WriteLocalMaxId(vesk::KVS* kvs, int64_t id) {
  std::string bytes;
  if (vesk::Error err = vesk::internal::EncodeInt(id, &bytes)) throw std::runtime_error(err.Text());
  if (vesk::Error err = kvs->Set(vesk::internal::kLocalMaxIdKey, bytes)) {
    throw std::runtime_error(err.Text());
  }
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_FIXTURE_ARCHIVE_H_
