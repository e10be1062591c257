#include "tools/stats.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "tools/store_page.h"
#include "vesk/song.h"

namespace kelo::tools {
namespace {

// The walk goes this far past the highest record found, so an empty store is examined from 1 to
// 100.
constexpr int64_t kGap = 100;
// Limits the list of songs above the maximum as well as the damaged ones; the count printed beside
// either list stays complete.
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

// The numbers of every song record, in order, when the store can be read in
// key order: "no<n>" exactly, as the archive writes them (lyric records are
// "no<n>-lyric<p>"). False when it cannot.
bool songNumbers(vesk::Vesk& archive, std::vector<int64_t>* numbers, vesk::Error* err) {
  *err = archive.db()->Scan("no", [&](std::string_view key, std::string_view) {
    std::string_view digits = key.substr(2);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Parsing must use up all the digits, which rejects "no1-lyric2", and printing the number
    // again must give the same text, which rejects leading zeros such as "no007". A number too
    // large for int64_t fails with an error code and is skipped.
    if (ec == std::errc() && end == digits.data() + digits.size() && std::to_string(n) == digits) {
      numbers->push_back(n);
    }
    return true;
  });
  // Only this error means the store cannot list its keys, and it is cleared because the caller can
  // fall back to a walk. Any other scan error stays in err while the function returns true, so
  // callers must check both.
  if (*err == vesk::ErrKVSScanUnsupported) {
    *err = {};
    return false;
  }
  // Keys sort as bytes: "no10" before "no9".
  std::sort(numbers->begin(), numbers->end());
  return true;
}

void countSong(vesk::Song& song, ArchiveStats* stats) {
  // A page stored before pages were capped may parse into many times what
  // the cap allows. Entries come only from a song-list page, so one with
  // entries is one; any other such page is counted among the others.
  song.LimitParse(kMaxPagePieces);
  bool notFound = false;
  if (vesk::Error err = song.HTMLIsNotFound(&notFound)) {
    ++(err.IsTooLarge() && song.Entries && !song.Entries->empty() ? stats->songListPages
                                                                  : stats->otherPages);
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
  // Neither a missing nor an unreadable maximum ends the count; the reason is kept for the report.
  // This runs before the counting because count compares each number with recordedMax.
  if (err == vesk::ErrKVSKeyNotFound) {
    stats->maxError = "not recorded (run update-max)";
  } else if (err) {
    stats->maxError = "unreadable: " + err.Text();
  } else {
    stats->maxRecorded = true;
    stats->recordedMax = max;
  }

  auto count = [&](int64_t n) -> vesk::Error {
    std::unique_ptr<vesk::Song> song;
    vesk::Error readErr = archive.GetSong(n, &song);
    if (readErr == vesk::ErrSongIdNotFound) return {};
    // An error without a song is a store failure and ends the run. An error with a song means a
    // damaged record, which still counts in songs and raises highestNumber, so it also extends the
    // walk.
    if (readErr && !song) return readErr;
    ++stats->songs;
    stats->highestNumber = std::max(stats->highestNumber, n);
    if (readErr) {
      stats->damaged.push_back(n);
      return {};
    }
    countSong(*song, stats);
    // Without a recorded maximum there is nothing to compare with, and songs without entries are
    // left out.
    if (stats->maxRecorded && n > stats->recordedMax && song->Entries && !song->Entries->empty()) {
      stats->aboveMax.push_back(n);
    }
    return {};
  };
  std::vector<int64_t> numbers;
  vesk::Error listErr;
  // True says just that the store can list keys; whether the listing succeeded is in listErr.
  if (songNumbers(archive, &numbers, &listErr)) {
    if (listErr) return listErr;
    for (int64_t n : numbers) {
      if (vesk::Error e = count(n)) return e;
    }
    return {};
  }
  // Records of any kind are at least as dense as the scan's hits, so a walk
  // that bridges the same gaps reaches every number a scan could record, and
  // a damaged "local-max-id" cannot make it run on.
  for (int64_t n = 1; n <= stats->highestNumber + kGap; ++n) {
    stats->lastExamined = n;
    if (vesk::Error e = count(n)) return e;
  }
  return {};
}

std::vector<int64_t> SongsAboveMax(vesk::Vesk& archive, int64_t max) {
  std::vector<int64_t> numbers, above;
  vesk::Error err;
  if (!songNumbers(archive, &numbers, &err) || err) return above;
  // The search relies on the sorted order from songNumbers and excludes max itself.
  for (auto it = std::upper_bound(numbers.begin(), numbers.end(), max); it != numbers.end(); ++it) {
    std::unique_ptr<vesk::Song> song;
    // Only the entries matter here, so the song is read without its page, and an error skips the
    // number.
    if (archive.GetSong(*it, &song, vesk::SongRead::WithoutPage)) continue;
    if (song->Entries && !song->Entries->empty()) above.push_back(*it);
  }
  return above;
}

std::string AboveMaxWarning(const std::vector<int64_t>& numbers, int64_t max) {
  std::string list;
  for (size_t i = 0; i < numbers.size() && i < kDamagedListed; ++i) {
    if (i > 0) list += ", ";
    list += "no" + std::to_string(numbers[i]);
  }
  if (numbers.size() > kDamagedListed) list += ", ...";
  return std::to_string(numbers.size()) + " songs with entries are stored above the maximum " +
         std::to_string(max) + " (" + list +
         ") and are never served: the maximum ends at the first 100 numbers in a row without a "
         "song-list page; fetch the numbers between to bridge the gap";
}

std::string FormatStats(const ArchiveStats& s) {
  std::string out;
  // Optional lines below appear only when they have something to report, so a short report means
  // zero for the lines left out.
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
  if (s.lastExamined > 0) line("numbers examined", "1.." + std::to_string(s.lastExamined));
  if (!s.aboveMax.empty()) line("warning", AboveMaxWarning(s.aboveMax, s.recordedMax));
  return out;
}

}  // namespace kelo::tools
