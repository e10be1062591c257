// Filling the archive from the remote site: several numbers fetched at once,
// one writer to the archive.
#ifndef TOOLS_FETCH_H_
#define TOOLS_FETCH_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tools/progress.h"
#include "tools/robots.h"
#include "tools/store_page.h"
#include "vesk/remote.h"
#include "vesk/scan_memo.h"
#include "vesk/vesk.h"

namespace kelo::tools {

struct FetchOptions {
  int64_t from = 1;
  int64_t to = 1;
  // The least time between two requests to the site, whatever the number of
  // jobs: the jobs share one pace.
  std::chrono::milliseconds delay{0};
  bool refresh = false;  // fetch numbers that are stored in full
  // Fetch again stored nothing-found pages above the stored local maximum:
  // the site may have added songs there since.
  bool recheckNothingFound = true;
  int jobs = 1;  // numbers fetched at once
  // Tries after the first for a connection error, a time-out, a 5xx or 429
  // answer; the waits between them start at retryWait and double, each with
  // up to half of it added at random, and are never shorter than a
  // Retry-After the site sends. A 429 or 503 answer, or any Retry-After,
  // holds the whole run, not only the number.
  int retries = 3;
  std::chrono::milliseconds retryWait{1000};
  // A site that asks for a longer pause than this stops the run.
  std::chrono::milliseconds maxRetryAfter{std::chrono::minutes(10)};
  // Each address is checked against these before it is requested; null:
  // none are (the operator said to ignore robots.txt). Not owned.
  const RobotsRules* robots = nullptr;
  // With robots set: reads the site's robots.txt again, once robotsLifetime
  // has passed since it was last read (a crawler keeps one a day at most).
  // A file read takes over, its Crawl-delay raising `delay`; one that cannot
  // be read leaves the rules as they were. Empty: never read again.
  std::function<RobotsVerdict()> readRobots{};
  std::chrono::milliseconds robotsLifetime{std::chrono::hours(24)};
  vesk::RemoteOptions remote{};  // time-outs, page cap, User-Agent (cancelled is set here)
  // The pieces (see kMaxPagePieces) that the pages of all jobs together may
  // hold from their parse until they are stored: about 110 bytes each, so the
  // default bounds them near 230 MB however many jobs run. A job whose page
  // does not fit waits. Never below kMaxPagePieces, so that any page fits.
  size_t parsePieces = 2 * kMaxPagePieces;
};

// Linked only into the test build of the tool (robots_lifetime_for_test.cc),
// which shortens robotsLifetime; in the shipped tool the weak reference stays
// null and robots.txt is kept a day.
[[gnu::weak]] std::chrono::milliseconds RobotsLifetimeForTest();

struct FetchSummary {
  int64_t songs = 0;  // song-list pages stored
  int64_t nothingFound = 0;
  int64_t skipped = 0;  // stored in full already
  std::vector<int64_t> failed;
  std::vector<int64_t> notFetched;  // transfers a stop aborted, pages left unwritten
  std::vector<int64_t> disallowed;  // robots.txt disallows their addresses
  // Of those, the ones whose page redirected to a disallowed address, with
  // "redirected to <path>".
  std::map<int64_t, std::string> disallowedRedirects;
  int64_t rechecked = 0;      // stored nothing-found pages fetched again
  int64_t nowSongs = 0;       // ... that turned into song-list pages
  bool stoppedEarly = false;  // interrupted, or the archive could not be written
  // Numbers the run never came to after it stopped: notReachedFrom..to;
  // 0 when it reached them all.
  int64_t notReachedFrom = 0;
  int64_t to = 0;
  // Why the site stopped the run (it asked for a pause longer than the
  // bound); empty when it did not.
  std::string siteStop;
  // Where the lists above are written in full when the summary line cuts
  // them (see FullLists); empty: nowhere.
  std::string fullLists;
  // The lowest number this run did not store and a later run should fetch;
  // 0 when there is none.
  int64_t resumeFrom = 0;
  // What the local maximum's scan finds for each song record stored, for
  // the scan after the run (UpdateLocalMaxIdRemembering).
  vesk::ScanMemo verdicts;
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
// "; 3 nothing-found pages fetched again, 1 now a song", "; disallowed by
// robots.txt: no10, no11 (redirected to /private/11)", "; not fetched: no12"
// and "; not reached: no13..no90" after it when there were such.
// A list of more than kListed numbers shows its first kListed and
// ", ... 56 more", with ", all in <fullLists>" when that is set.
std::string SummaryLine(const FetchSummary& summary);
inline constexpr size_t kListed = 20;

// Whether SummaryLine cuts one of the summary's lists.
bool SummaryListsAreCut(const FetchSummary& summary);

// Every failed, disallowed and not fetched number, one a line: "failed no7",
// "disallowed no10", "not-fetched no12".
std::string FullLists(const FetchSummary& summary);

// "kelo-archive/<version>", with " (+<contact>)" when a contact is given.
std::string UserAgent(const std::string& contact);

// The product token robots.txt names this tool by.
inline constexpr std::string_view kRobotsAgent = "kelo-archive";

}  // namespace kelo::tools

#endif  // TOOLS_FETCH_H_
