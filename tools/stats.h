// Counting what the archive holds.
#ifndef TOOLS_STATS_H_
#define TOOLS_STATS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/error.h"
#include "vesk/vesk.h"

namespace kelo::tools {

struct ArchiveStats {
  int64_t songs = 0;          // song records
  int64_t songListPages = 0;  // of those, the ones the service draws from
  int64_t nothingFound = 0;
  int64_t otherPages = 0;        // neither: invalid pages, or pages that fail a test
  std::vector<int64_t> damaged;  // numbers of the song records that do not decode
  int64_t entries = 0;
  int64_t lyrics = 0;         // entries whose lyric record reads back
  int64_t missingLyrics = 0;  // entries that claim a lyric without a readable record
  int64_t highestNumber = 0;  // highest song number with a record; 0 for none
  // The walk by number's last number (1..lastExamined); 0 when the store
  // listed its records and every one was counted.
  int64_t lastExamined = 0;
  std::vector<int64_t> aboveMax;  // songs with entries above the recorded maximum
  bool maxRecorded = false;       // "local-max-id" holds a value
  int64_t recordedMax = 0;
  std::string maxError;  // why the recorded maximum could not be read
};

// Counts every song record of a store that can be read in key order
// (vesk::KVS::Scan, as the LevelDB store can). Other stores are walked by number from 1
// upward with GetSong, ending after 100 numbers in a row without a record,
// so songs stored beyond such a gap are not counted there. Returns a store
// error other than a missing key; damaged records are listed, not errors.
vesk::Error CollectStats(vesk::Vesk& archive, ArchiveStats* stats);

// The numbers above `max` whose records hold entries: songs the local
// maximum does not reach, so the service never draws them. Empty when there
// are none or the store cannot list its keys; records that cannot be read
// are passed over.
std::vector<int64_t> SongsAboveMax(vesk::Vesk& archive, int64_t max);

// "3 songs with entries are stored above the maximum (no151, no152, no160)
// ...": the warning for SongsAboveMax's numbers.
std::string AboveMaxWarning(const std::vector<int64_t>& numbers, int64_t max);

// The report printed by the stats command, one "name: value" a line.
std::string FormatStats(const ArchiveStats& stats);

}  // namespace kelo::tools

#endif  // TOOLS_STATS_H_
