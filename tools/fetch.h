// Filling the archive from the remote site, one song number after another.
#ifndef TOOLS_FETCH_H_
#define TOOLS_FETCH_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/progress.h"
#include "vesk/vesk.h"

namespace kelo::tools {

struct FetchOptions {
  int64_t from = 1;
  int64_t to = 1;
  std::chrono::milliseconds delay{0};  // pause between two requests
  bool refresh = false;                // fetch numbers that are stored in full
};

struct FetchSummary {
  int64_t songs = 0;  // song-list pages stored
  int64_t nothingFound = 0;
  int64_t skipped = 0;  // stored in full already
  std::vector<int64_t> failed;
  bool stoppedEarly = false;  // interrupted, or the archive could not be written
};

// Fetches songs from..to through `archive` (its remote base set), extracts
// and stores each, skipping those stored in full unless asked to refresh. A
// failing number is reported through progress.Note and the run goes on; a
// failed store write stops it. `stop` (may be null) is polled between numbers
// and during the delay to end the run early.
FetchSummary RunFetch(vesk::Vesk& archive, const FetchOptions& options, Progress& progress,
                      const std::atomic<bool>* stop);

// "12 songs stored, 1 nothing found, 30 skipped, 2 failed (no7, no9)".
std::string SummaryLine(const FetchSummary& summary);

}  // namespace kelo::tools

#endif  // TOOLS_FETCH_H_
