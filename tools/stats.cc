#include "tools/stats.h"

#include <memory>

#include "vesk/song.h"

namespace kelo::tools {
namespace {

constexpr int64_t kGap = 100;

void countSong(vesk::Song& song, ArchiveStats* stats) {
  bool notFound = false;
  if (vesk::Error err = song.HTMLIsNotFound(&notFound)) {
    ++stats->otherPages;
  } else {
    ++(notFound ? stats->nothingFound : stats->songListPages);
  }
  if (!song.Entries) return;
  for (const auto& entry : *song.Entries) {
    if (!entry) continue;
    ++stats->entries;
    if (!entry->HasLyric) continue;
    std::shared_ptr<vesk::SongLyric> lyric;
    ++(entry->GetLyric(&lyric) ? stats->missingLyrics : stats->lyrics);
  }
}

}  // namespace

vesk::Error CollectStats(vesk::Vesk& archive, ArchiveStats* stats) {
  *stats = ArchiveStats{};
  int64_t max = 0;
  vesk::Error err = archive.GetLocalMaxId(&max);
  if (err == vesk::ErrKVSKeyNotFound) {
    stats->maxError = "not recorded (run update-max)";
  } else if (err) {
    stats->maxError = "unreadable: " + err.Text();
  } else {
    stats->maxRecorded = true;
    stats->recordedMax = max;
  }

  // Records of any kind are at least as dense as the scan's hits, so a walk
  // that bridges the same gaps reaches every number a scan could record, and
  // a damaged "local-max-id" cannot make it run on.
  for (int64_t n = 1; n <= stats->highestNumber + kGap; ++n) {
    stats->lastExamined = n;
    std::unique_ptr<vesk::Song> song;
    err = archive.GetSong(n, &song);
    if (err == vesk::ErrSongIdNotFound) continue;
    if (err && !song) return err;
    ++stats->songs;
    stats->highestNumber = n;
    if (err) {
      ++stats->damaged;
      continue;
    }
    countSong(*song, stats);
  }
  return {};
}

std::string FormatStats(const ArchiveStats& s) {
  std::string out;
  auto line = [&](std::string_view name, const std::string& value) {
    out.append(name).append(": ").append(value).push_back('\n');
  };
  line("songs", std::to_string(s.songs));
  line("  song-list pages", std::to_string(s.songListPages));
  line("  nothing-found pages", std::to_string(s.nothingFound));
  if (s.otherPages > 0) line("  other pages", std::to_string(s.otherPages));
  if (s.damaged > 0) line("  damaged records", std::to_string(s.damaged));
  line("entries", std::to_string(s.entries));
  line("lyrics", std::to_string(s.lyrics));
  if (s.missingLyrics > 0) {
    line("missing lyric records", std::to_string(s.missingLyrics) + " (fetch again to repair)");
  }
  line("highest song number", std::to_string(s.highestNumber));
  line("stored maximum", s.maxRecorded ? std::to_string(s.recordedMax) : s.maxError);
  line("numbers examined", "1.." + std::to_string(s.lastExamined));
  return out;
}

}  // namespace kelo::tools
