#include "tools/stats.h"

#include <memory>

#include "vesk/song.h"

namespace kelo::tools {
namespace {

constexpr int64_t kGap = 100;
constexpr size_t kDamagedListed = 20;

// "2 (no3, no50; fetch them again to repair)", the numbers cut short after
// the first 20.
std::string damagedLine(const std::vector<int64_t>& numbers) {
  std::string line = std::to_string(numbers.size()) + " (";
  for (size_t i = 0; i < numbers.size() && i < kDamagedListed; ++i) {
    if (i > 0) line += ", ";
    line += "no" + std::to_string(numbers[i]);
  }
  if (numbers.size() > kDamagedListed) line += ", ...";
  return line + "; fetch them again to repair)";
}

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
      stats->damaged.push_back(n);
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
  if (!s.damaged.empty()) line("  damaged records", damagedLine(s.damaged));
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
