// Filling the archive from the remote site: several numbers fetched at once,
// one writer to the archive.
#ifndef TOOLS_FETCH_H_
#define TOOLS_FETCH_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/progress.h"
#include "vesk/remote.h"
#include "vesk/vesk.h"

namespace kelo::tools {

struct FetchOptions {
  int64_t from = 1;
  int64_t to = 1;
  std::chrono::milliseconds delay{0};  // pause between two requests of one job
  bool refresh = false;                // fetch numbers that are stored in full
  // Fetch again stored nothing-found pages above the stored local maximum:
  // the site may have added songs there since.
  bool recheckNothingFound = true;
  int jobs = 1;  // numbers fetched at once
  // Tries after the first for a connection error, a time-out, a 5xx or 429
  // answer; the waits between them start at retryWait and double, with
  // jitter, and are never shorter than a Retry-After the site sends.
  int retries = 3;
  std::chrono::milliseconds retryWait{1000};
  // A Retry-After longer than this fails the number instead of waiting.
  std::chrono::milliseconds maxRetryAfter{std::chrono::minutes(10)};
  vesk::RemoteOptions remote{};  // time-outs, page cap, User-Agent (cancelled is set here)
};

struct FetchSummary {
  int64_t songs = 0;  // song-list pages stored
  int64_t nothingFound = 0;
  int64_t skipped = 0;  // stored in full already
  std::vector<int64_t> failed;
  std::vector<int64_t> notFetched;  // transfers a stop request aborted
  int64_t rechecked = 0;            // stored nothing-found pages fetched again
  int64_t nowSongs = 0;             // ... that turned into song-list pages
  bool stoppedEarly = false;        // interrupted, or the archive could not be written
};

// Fetches songs from..to through `archive` (its remote base set) with
// options.jobs transfers at once, extracts each on the job's thread and
// stores it on the calling thread, skipping those stored in full unless asked
// to refresh. A failing number is reported through progress.Note and the run
// goes on; a failed store write stops it. `stop` (may be null) is polled
// between numbers, during waits and during transfers, which it aborts.
FetchSummary RunFetch(vesk::Vesk& archive, const FetchOptions& options, Progress& progress,
                      const std::atomic<bool>* stop);

// "12 songs stored, 1 nothing found, 30 skipped, 2 failed (no7, no9)", with
// "; 3 nothing-found pages fetched again, 1 now a song" and "; not fetched:
// no12" after it when there were such.
std::string SummaryLine(const FetchSummary& summary);

// "kelo-archive/<version>", with " (+<contact>)" when a contact is given.
std::string UserAgent(const std::string& contact);

// The product token robots.txt names this tool by.
inline constexpr std::string_view kRobotsAgent = "kelo-archive";

}  // namespace kelo::tools

#endif  // TOOLS_FETCH_H_
