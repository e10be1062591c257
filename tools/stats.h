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
  int64_t lastExamined = 0;
  bool maxRecorded = false;  // "local-max-id" holds a value
  int64_t recordedMax = 0;
  std::string maxError;  // why the recorded maximum could not be read
};

// Walks song numbers from 1 upward with GetSong, since the store offers no
// iteration: the walk ends after 100 numbers in a row without a record (the
// rule of the local maximum scan, applied to records of any kind), so songs
// stored beyond such a gap are not counted. Returns a store error other than
// a missing key; damaged records are listed, not errors.
vesk::Error CollectStats(vesk::Vesk& archive, ArchiveStats* stats);

// The report printed by the stats command, one "name: value" a line.
std::string FormatStats(const ArchiveStats& stats);

}  // namespace kelo::tools

#endif  // TOOLS_STATS_H_
