#include "tools/fetch.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "tools/store_page.h"
#include "vesk/song.h"

namespace kelo::tools {
namespace {

constexpr std::chrono::milliseconds kStopPoll{50};
constexpr size_t kFailedListed = 20;

bool stopRequested(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// Sleeps for `delay`, waking early when a stop is requested.
void waitBetweenRequests(std::chrono::milliseconds delay, const std::atomic<bool>* stop) {
  auto deadline = std::chrono::steady_clock::now() + delay;
  while (!stopRequested(stop)) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStopPoll));
  }
}

}  // namespace

FetchSummary RunFetch(vesk::Vesk& archive, const FetchOptions& options, Progress& progress,
                      const std::atomic<bool>* stop) {
  FetchSummary summary;
  bool requestedBefore = false;
  // Returns false to end the run.
  auto fetchNumber = [&](int64_t n) {
    const std::string name = "no" + std::to_string(n);
    if (!options.refresh && SongIsComplete(archive, n)) {
      ++summary.skipped;
      progress.Step(name + " skipped, stored already", false);
      return true;
    }
    // A record that does not decode comes back with its error; name it before
    // it is written over.
    std::unique_ptr<vesk::Song> stored;
    if (vesk::Error err = archive.GetSong(n, &stored); err && stored) {
      progress.Note(name + ": the stored record is damaged (" + err.Text() +
                    "); fetching it again");
    }
    if (requestedBefore) waitBetweenRequests(options.delay, stop);
    if (stopRequested(stop)) return false;
    requestedBefore = true;
    std::unique_ptr<vesk::Song> song;
    StoredPage page;
    PageFailure failure;
    if (vesk::Error err = archive.GetSongFromRemote(n, &song)) {
      failure.message = "fetch failed: " + err.Text();
    } else if (StorePage(*song, &page, &failure)) {
      ++(page.nothingFound ? summary.nothingFound : summary.songs);
      progress.Step(name + " " + Describe(page), true);
      return true;
    }
    summary.failed.push_back(n);
    progress.Note(name + ": " + failure.message);
    progress.Step(name + " failed", true);
    return !failure.fatal;
  };
  // The end test sits after the step so that a range ending at the largest
  // song number does not overflow.
  for (int64_t n = options.from;; ++n) {
    if (stopRequested(stop) || !fetchNumber(n)) {
      summary.stoppedEarly = true;
      break;
    }
    if (n >= options.to) break;
  }
  progress.Finish();
  return summary;
}

std::string SummaryLine(const FetchSummary& summary) {
  std::string line = std::to_string(summary.songs) + " songs stored, " +
                     std::to_string(summary.nothingFound) + " nothing found, " +
                     std::to_string(summary.skipped) + " skipped, " +
                     std::to_string(summary.failed.size()) + " failed";
  if (!summary.failed.empty()) {
    line += " (";
    for (size_t i = 0; i < summary.failed.size() && i < kFailedListed; ++i) {
      if (i > 0) line += ", ";
      line += "no" + std::to_string(summary.failed[i]);
    }
    if (summary.failed.size() > kFailedListed) line += ", ...";
    line += ")";
  }
  return line;
}

}  // namespace kelo::tools
