#include "tools/fetch.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "base/bounded_queue.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "tools/parse_budget.h"
#include "tools/site_pace.h"
#include "tools/store_page.h"
#include "vesk/song.h"

namespace kelo::tools {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kStopPoll{50};
// Pages that may parse into this many pieces (some 7 MB) or more have their
// memory handed back to the system once they are done with; smaller ones
// leave it to the allocator, which reuses it for the next page at once.
constexpr size_t kLargePage = 64 * 1024;
constexpr milliseconds kMaxBackoff = std::chrono::minutes(5);
constexpr std::string_view kVersion = "1.1";

std::string name(int64_t n) { return "no" + std::to_string(n); }

// "404 Not Found", or "404" when the site sent no reason phrase.
std::string statusText(const vesk::RemoteReply& reply) {
  std::string text = std::to_string(reply.status);
  if (!reply.reason.empty()) text += " " + reply.reason;
  return text;
}

std::string secondsText(milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000);
  return buf;
}

// What became of one number (or a note to show now), passed from a job to
// the writer.
struct Outcome {
  enum Kind { kNote, kSkipped, kFetched, kFailed, kNotFetched, kDisallowed, kJobDone };
  Kind kind;
  int64_t n = 0;
  bool recheck = false;  // a stored nothing-found page fetched again
  std::unique_ptr<vesk::Song> song{};
  StoredPage page{};
  std::string message{};
  size_t pieces = 0;  // of the run's parse budget, held until the song is written
};

// One run: the jobs take numbers in turn, fetch and extract them; the thread
// that called RunFetch takes their outcomes and is the archive's one writer.
class FetchRun {
 public:
  FetchRun(vesk::Vesk& archive, const FetchOptions& options, Progress& progress,
           const std::atomic<bool>* stop)
      : archive_(archive),
        options_(options),
        progress_(progress),
        stop_(stop),
        pace_(options.delay),
        budget_(std::max(options.parsePieces, kMaxPagePieces)),
        queue_(static_cast<size_t>(2 * std::max(options.jobs, 1))),
        next_(options.from) {
    remote_ = options.remote;
    remote_.cancelled = [this] { return stopped(); };
    origin_ = OriginOf(archive_.SongUrl(0));
    remote_.checkRedirect = [this](const std::string& url) { return redirectProblem(url); };
    if (options.robots != nullptr) {
      base::MutexLock lock(&robotsMu_);
      robots_ = std::make_shared<const RobotsRules>(*options.robots);
      robotsRead_ = std::chrono::steady_clock::now();
    }
    // Without a recorded maximum every stored nothing-found page is above it.
    if (archive_.GetLocalMaxId(&storedMax_)) storedMax_ = 0;
  }

  FetchSummary Run() {
    const int jobs = std::max(options_.jobs, 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < jobs; ++i) threads.emplace_back([this] { job(); });
    for (int running = jobs; running > 0;) {
      Outcome outcome = queue_.Take();
      if (outcome.kind == Outcome::kJobDone) {
        --running;
      } else {
        write(outcome);
        outcome.song.reset();
        if (outcome.pieces >= kLargePage) ReturnFreedMemory();  // the song's
        budget_.Give(outcome.pieces);
      }
    }
    for (std::thread& t : threads) t.join();
    std::sort(summary_.failed.begin(), summary_.failed.end());
    std::sort(summary_.notFetched.begin(), summary_.notFetched.end());
    std::sort(summary_.disallowed.begin(), summary_.disallowed.end());
    summary_.stoppedEarly = interrupted_.load() || writeFailed_.load() || siteStopped_.load();
    summary_.to = options_.to;
    {
      base::MutexLock lock(&mu_);
      if (!exhausted_) summary_.notReachedFrom = next_;
      if (siteStopped_) summary_.siteStop = siteStop_;
    }
    for (const std::vector<int64_t>* list : {&summary_.failed, &summary_.notFetched}) {
      if (!list->empty() && (summary_.resumeFrom == 0 || list->front() < summary_.resumeFrom)) {
        summary_.resumeFrom = list->front();
      }
    }
    if (summary_.resumeFrom == 0) summary_.resumeFrom = summary_.notReachedFrom;
    progress_.Finish();
    return std::move(summary_);
  }

 private:
  bool stopped() const {
    return (stop_ != nullptr && stop_->load()) || writeFailed_.load() || siteStopped_.load();
  }

  // Waits for this job's turn at the site: its own slot of the shared pace,
  // and the end of any pause the site asked for meanwhile. False when a stop
  // came first.
  bool waitForSlot() {
    SitePace::Clock::time_point slot = pace_.Take();
    while (!stopped()) {
      // A pause that began after the slot was taken covers it: jobs that kept
      // their old slots would all go out together when it ends. A new slot
      // counts from the pause's end, a gap after the job before.
      if (pace_.HeldUntil() > slot) slot = pace_.Take();
      const auto now = SitePace::Clock::now();
      if (now >= slot) return true;
      std::this_thread::sleep_for(std::min<SitePace::Clock::duration>(slot - now, kStopPoll));
    }
    return false;
  }

  // The rules of the site's robots.txt, read again first when they have
  // grown older than their lifetime; null when robots.txt is not followed.
  std::shared_ptr<const RobotsRules> robotsNow() EXCLUDES(robotsMu_) {
    base::MutexLock lock(&robotsMu_);
    if (robots_ == nullptr || !options_.readRobots ||
        std::chrono::steady_clock::now() - robotsRead_ < options_.robotsLifetime) {
      return robots_;
    }
    // The other jobs wait here for the new rules rather than go on under
    // rules past their time.
    RobotsVerdict verdict = options_.readRobots();
    robotsRead_ = std::chrono::steady_clock::now();
    if (!verdict.unreachable.empty()) {
      queue_.Put(Outcome{.kind = Outcome::kNote,
                         .message = "robots.txt could not be read again (" + verdict.unreachable +
                                    "); going on under the rules read before"});
      return robots_;
    }
    robots_ = std::make_shared<const RobotsRules>(std::move(verdict.rules));
    pace_.SetGap(std::max(options_.delay, robots_->CrawlDelay().value_or(milliseconds(0))));
    queue_.Put(Outcome{.kind = Outcome::kNote, .message = "robots.txt read again"});
    return robots_;
  }

  // The rules as they stand, without reading them again.
  std::shared_ptr<const RobotsRules> robotsAsTheyStand() EXCLUDES(robotsMu_) {
    base::MutexLock lock(&robotsMu_);
    return robots_;
  }

  // Why a redirect to `url` must not be followed; empty when it may. Only the
  // site's own robots.txt is read, so an address on another host is never
  // asked for; one on the site is checked as every address is.
  std::string redirectProblem(const std::string& url) {
    if (OriginOf(url) != origin_) return "it leads to another host than --base";
    if (auto robots = robotsAsTheyStand(); robots != nullptr && !robots->Allows(PathOf(url))) {
      return "the site's robots.txt disallows it";
    }
    return {};
  }

  // Sleeps for `delay`; false when a stop came first.
  bool sleepUnlessStopped(milliseconds delay) {
    auto deadline = std::chrono::steady_clock::now() + delay;
    while (!stopped()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStopPoll));
    }
    return false;
  }

  // The next number to fetch; none when the range is done. The end test
  // comes after the step so that a range ending at the largest song number
  // does not overflow.
  std::optional<int64_t> nextNumber() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    if (exhausted_) return std::nullopt;
    int64_t n = next_;
    if (n >= options_.to) {
      exhausted_ = true;
    } else {
      ++next_;
    }
    return n;
  }

  bool rangeDone() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return exhausted_;
  }

  void job() {
    // Kept for the whole run, so that its connection to the site is reused.
    vesk::HttpClient client;
    std::mt19937_64 rng(std::random_device{}());
    while (true) {
      if (stopped()) {
        if (!rangeDone()) interrupted_ = true;
        break;
      }
      std::optional<int64_t> n = nextNumber();
      if (!n) break;
      queue_.Put(fetchNumber(*n, client, rng));
    }
    queue_.Put(Outcome{.kind = Outcome::kJobDone});
  }

  // The wait before try `attempt` (1 for the first retry): doubling from
  // retryWait, capped, with up to half of it added at random so that jobs
  // and other clients that failed together do not come back together. Never
  // below the doubled value, so that --retry-wait is the least first wait.
  milliseconds backoff(int attempt, std::mt19937_64& rng) const {
    milliseconds base = options_.retryWait;
    for (int i = 1; i < attempt && base < kMaxBackoff; ++i) base *= 2;
    base = std::min(base, kMaxBackoff);
    std::uniform_int_distribution<int64_t> half(0, base.count() / 2);
    return milliseconds(base.count() + half(rng));
  }

  // Fetches and extracts song `n`, or says why not.
  Outcome fetchNumber(int64_t n, vesk::HttpClient& client, std::mt19937_64& rng) {
    Outcome outcome{.kind = Outcome::kFailed, .n = n};
    if (!options_.refresh) {
      StoredKind stored = StoredKindOf(archive_, n);
      if (stored == StoredKind::kSong || (stored == StoredKind::kNothingFound &&
                                          !(options_.recheckNothingFound && n > storedMax_))) {
        outcome.kind = Outcome::kSkipped;
        return outcome;
      }
      outcome.recheck = stored == StoredKind::kNothingFound;
    }
    if (auto robots = robotsNow();
        robots != nullptr && !robots->Allows(PathOf(archive_.SongUrl(n)))) {
      outcome.kind = Outcome::kDisallowed;
      return outcome;
    }
    // A record that does not decode comes back with its error; name it before
    // it is written over.
    std::unique_ptr<vesk::Song> stored;
    if (vesk::Error err = archive_.GetSong(n, &stored); err && stored) {
      queue_.Put(Outcome{.kind = Outcome::kNote,
                         .message = name(n) + ": the stored record is damaged (" + err.Text() +
                                    "); fetching it again"});
    }
    milliseconds wait{0};  // this number's own wait before its next try
    vesk::RemoteReply reply;
    for (int attempt = 0;; ++attempt) {
      if (!sleepUnlessStopped(wait) || !waitForSlot()) {
        if (!siteStopped_ && !writeFailed_) interrupted_ = true;
        // A number that failed and waits for its next try has failed; one
        // never asked for is not fetched, and the summary says so.
        if (attempt == 0) outcome.kind = Outcome::kNotFetched;
        return outcome;
      }
      reply = vesk::RemoteReply{};
      vesk::Error err = archive_.GetSongFromRemote(n, client, remote_, &outcome.song, &reply);
      bool retry = false;
      if (err.IsCancelled()) {
        interrupted_ = true;
        outcome.kind = Outcome::kNotFetched;
        return outcome;
      }
      if (err && !reply.refusedRedirect.empty() && OriginOf(reply.refusedRedirect) == origin_) {
        outcome.kind = Outcome::kDisallowed;
        outcome.message = "redirected to " + PathOf(reply.refusedRedirect);
        return outcome;
      }
      if (err) {
        outcome.message = "fetch failed: " + err.Text();
        retry = err.IsUnavailable();
      } else if (reply.status == 429 || reply.status >= 500) {
        outcome.message = "the site answered " + statusText(reply);
        outcome.song.reset();
        retry = true;
      } else {
        break;
      }
      if (attempt > 0) outcome.message += " (try " + std::to_string(attempt + 1) + ")";
      if (!retry) return outcome;
      const milliseconds asked = reply.retryAfter.value_or(std::chrono::seconds(0));
      if (asked > options_.maxRetryAfter) {
        // Going on would ask every other number of the range while the site
        // has asked for quiet.
        stopForSite(name(n) + ": " + outcome.message + "; the site asks for a pause of " +
                    secondsText(asked) + ", longer than the " +
                    secondsText(options_.maxRetryAfter) + " this tool waits");
        outcome.kind = Outcome::kNotFetched;
        return outcome;
      }
      // 429 and 503 say the site as a whole is busy, as does any Retry-After:
      // every job pauses, not only this number.
      const bool wholeSite = reply.retryAfter || reply.status == 429 || reply.status == 503;
      const milliseconds pause = std::max(backoff(attempt + 1, rng), asked);
      if (wholeSite)
        pace_.HoldUntil(SitePace::Clock::now() + (attempt < options_.retries ? pause : asked));
      if (attempt >= options_.retries) return outcome;
      wait = wholeSite ? milliseconds(0) : pause;
      queue_.Put(Outcome{
          .kind = Outcome::kNote,
          .message = name(n) + ": " + outcome.message +
                     (wholeSite ? "; all requests pause, trying again in " : "; trying again in ") +
                     secondsText(pause)});
    }
    PageFailure failure;
    if (extract(outcome, &failure)) {
      outcome.kind = Outcome::kFetched;
    } else if (outcome.kind == Outcome::kNotFetched) {
      return outcome;
    } else {
      outcome.message = failure.message;
      // A page read in the wrong encoding loses its title marker with the
      // rest of its text: say what it was read as.
      if (failure.wrongPage && !reply.pageEncoding.empty()) {
        outcome.message += "; its bytes do not all decode as " + reply.pageEncoding;
      }
      if (reply.status != 200) outcome.message += " (the site answered " + statusText(reply) + ")";
      outcome.song.reset();
    }
    return outcome;
  }

  // Extracts the fetched page within the run's parse budget, waiting for its
  // share; the share stays with the outcome until the song is written. A
  // page that needs more than its size suggests is parsed again with the
  // whole per-page cap. False with *failure filled when the page is refused,
  // or with the outcome not fetched when a stop came first.
  bool extract(Outcome& outcome, PageFailure* failure) {
    const auto stop = [this] { return stopped(); };
    size_t want = PiecesFor(outcome.song->HTML->size(), kMaxPagePieces);
    while (true) {
      outcome.pieces = budget_.Take(want, stop);
      if (outcome.pieces == 0) {
        interrupted_ = true;
        outcome.kind = Outcome::kNotFetched;
        outcome.song.reset();
        return false;
      }
      *failure = PageFailure{};
      const bool extracted = ExtractPage(*outcome.song, &outcome.page, failure, want);
      if (want >= kLargePage) ReturnFreedMemory();  // the parse's
      if (extracted) return true;
      budget_.Give(outcome.pieces);
      outcome.pieces = 0;
      if (!failure->tooManyPieces || want >= kMaxPagePieces) return false;
      want = kMaxPagePieces;
    }
  }

  // Runs on the writer's thread only.
  void write(Outcome& outcome) {
    const std::string what = name(outcome.n);
    if (outcome.recheck) ++summary_.rechecked;
    switch (outcome.kind) {
      case Outcome::kNote:
        progress_.Note(outcome.message);
        return;
      case Outcome::kSkipped:
        ++summary_.skipped;
        progress_.Step(what + " skipped, stored already", false);
        return;
      case Outcome::kNotFetched:
        summary_.notFetched.push_back(outcome.n);
        progress_.Step(what + " not fetched (stopped)", true);
        return;
      case Outcome::kDisallowed:
        summary_.disallowed.push_back(outcome.n);
        if (!outcome.message.empty()) summary_.disallowedRedirects[outcome.n] = outcome.message;
        progress_.Step(what + " disallowed by the site's robots.txt" +
                           (outcome.message.empty() ? "" : " (" + outcome.message + ")"),
                       true);
        return;
      case Outcome::kFetched:
        if (writeFailed_) {  // the store failed before: the next run fetches it again
          summary_.notFetched.push_back(outcome.n);
          progress_.Step(what + " not stored (the archive could not be written)", true);
          return;
        }
        if (PageFailure failure;
            !WritePage(*outcome.song, &failure, outcome.page, &summary_.verdicts)) {
          writeFailed_ = true;
          outcome.message = failure.message;
          break;
        }
        ++(outcome.page.nothingFound ? summary_.nothingFound : summary_.songs);
        if (outcome.recheck && !outcome.page.nothingFound) ++summary_.nowSongs;
        progress_.Step(what + " " + Describe(outcome.page), true);
        return;
      case Outcome::kFailed:
        break;
      case Outcome::kJobDone:
        return;
    }
    summary_.failed.push_back(outcome.n);
    progress_.Note(what + ": " + outcome.message);
    progress_.Step(what + " failed", true);
  }

  // Stops every job because the site asked for too long a pause; the first
  // reason is kept.
  void stopForSite(const std::string& why) EXCLUDES(mu_) {
    {
      base::MutexLock lock(&mu_);
      if (siteStop_.empty()) siteStop_ = why;
    }
    siteStopped_ = true;
  }

  vesk::Vesk& archive_;
  const FetchOptions& options_;
  Progress& progress_;
  const std::atomic<bool>* const stop_;
  vesk::RemoteOptions remote_;
  std::string origin_;  // the site's, as OriginOf gives it
  int64_t storedMax_ = 0;
  SitePace pace_;
  ParseBudget budget_;
  // Outcomes from the jobs to the writer: Put waits while it is full, so jobs
  // do not run far ahead of a slow store.
  base::BoundedBlockingQueue<Outcome> queue_;
  std::atomic<bool> interrupted_{false};  // a job ended early on a stop request
  std::atomic<bool> writeFailed_{false};  // the archive could not be written: all stop
  std::atomic<bool> siteStopped_{false};  // the site asked for too long a pause: all stop
  FetchSummary summary_;                  // the writer's

  base::Mutex robotsMu_;
  std::shared_ptr<const RobotsRules> robots_ GUARDED_BY(robotsMu_);
  std::chrono::steady_clock::time_point robotsRead_ GUARDED_BY(robotsMu_);

  base::Mutex mu_;
  int64_t next_ GUARDED_BY(mu_);
  bool exhausted_ GUARDED_BY(mu_) = false;
  std::string siteStop_ GUARDED_BY(mu_);
};

// The numbers, each followed by its note in parentheses when `notes` (may be
// null) has one.
std::string numberList(const std::vector<int64_t>& numbers, const std::string& fullLists,
                       const std::map<int64_t, std::string>* notes = nullptr) {
  std::string list;
  for (size_t i = 0; i < numbers.size() && i < kListed; ++i) {
    if (i > 0) list += ", ";
    list += name(numbers[i]);
    if (notes == nullptr) continue;
    if (auto it = notes->find(numbers[i]); it != notes->end()) list += " (" + it->second + ")";
  }
  if (numbers.size() > kListed) {
    list += ", ... " + std::to_string(numbers.size() - kListed) + " more";
    if (!fullLists.empty()) list += ", all in " + fullLists;
  }
  return list;
}

}  // namespace

FetchSummary RunFetch(vesk::Vesk& archive, const FetchOptions& options, Progress& progress,
                      const std::atomic<bool>* stop) {
  return FetchRun(archive, options, progress, stop).Run();
}

std::string SummaryLine(const FetchSummary& summary) {
  std::string line = std::to_string(summary.songs) + " songs stored, " +
                     std::to_string(summary.nothingFound) + " nothing found, " +
                     std::to_string(summary.skipped) + " skipped, " +
                     std::to_string(summary.failed.size()) + " failed";
  if (!summary.failed.empty()) line += " (" + numberList(summary.failed, summary.fullLists) + ")";
  if (summary.rechecked > 0) {
    line += "; " + std::to_string(summary.rechecked) + " nothing-found pages fetched again, " +
            std::to_string(summary.nowSongs) + " now a song";
  }
  if (!summary.disallowed.empty()) {
    line += "; disallowed by robots.txt: " +
            numberList(summary.disallowed, summary.fullLists, &summary.disallowedRedirects);
  }
  if (!summary.notFetched.empty())
    line += "; not fetched: " + numberList(summary.notFetched, summary.fullLists);
  if (summary.notReachedFrom != 0) {
    line += "; not reached: " + name(summary.notReachedFrom);
    if (summary.to > summary.notReachedFrom) line += ".." + name(summary.to);
  }
  return line;
}

bool SummaryListsAreCut(const FetchSummary& summary) {
  return summary.failed.size() > kListed || summary.disallowed.size() > kListed ||
         summary.notFetched.size() > kListed;
}

std::string FullLists(const FetchSummary& summary) {
  std::string text;
  auto add = [&](const char* what, const std::vector<int64_t>& numbers) {
    for (int64_t n : numbers) text += std::string(what) + " " + name(n) + "\n";
  };
  add("failed", summary.failed);
  add("disallowed", summary.disallowed);
  add("not-fetched", summary.notFetched);
  return text;
}

std::string UserAgent(const std::string& contact) {
  std::string agent = std::string(kRobotsAgent) + "/" + std::string(kVersion);
  if (!contact.empty()) agent += " (+" + contact + ")";
  return agent;
}

}  // namespace kelo::tools
