// kelo-archive: the operators' tool that fills and inspects the song archive.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/archive.h"
#include "tools/command_line.h"
#include "tools/fetch.h"
#include "tools/import.h"
#include "tools/progress.h"
#include "tools/robots.h"
#include "tools/song_json.h"
#include "tools/stats.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace kelo::tools {
namespace {

// kExitUsage is kept for a command line that does not parse; whatever goes wrong after that ends
// in kExitFailure.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Set by the signal handler and read by the running fetch. It has to be atomic because a handler
// may interrupt the program at any point, where little more than a lock-free store is allowed.
std::atomic<bool> stopRequested{false};

// The first interrupt ends the run: transfers in flight are aborted, and the
// summary and the maximum are still written. A second one kills as usual.
void onInterrupt(int) { stopRequested.store(true); }

// A reader that goes away (`kelo-archive fetch ... | head`) must not end the
// run unseen: writes to it fail quietly instead, and the run still ends with
// its summary on standard error and the maximum recorded.
void ignoreBrokenPipes() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// Called by runFetch alone; the other verbs keep the default action, so an interrupt kills them at
// once.
void catchInterrupts() {
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  // Puts the default action back as the handler is entered, which is what lets a second signal
  // kill. The reset is per signal: after a SIGINT, a first SIGTERM still only sets the flag.
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The width of the terminal on standard output; 0 when it is none or does
// not say.
int terminalColumns() {
  struct winsize size = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Hands back the exit code so that callers can print and leave in one statement, as in "return
// fail(...)".
int fail(const std::string& message) {
  std::cerr << "kelo-archive: " << message << '\n';
  return kExitFailure;
}

// Records the local maximum, taking the verdicts (may be null) of the pages
// this run stored as found; true on success.
bool updateMax(vesk::Vesk& archive, const vesk::ScanMemo* verdicts = nullptr) {
  if (vesk::Error err = archive.UpdateLocalMaxIdRemembering(nullptr, verdicts)) {
    fail("cannot record the local maximum: " + err.Text());
    return false;
  }
  int64_t max = 0;
  if (vesk::Error err = archive.GetLocalMaxId(&max)) {
    fail("cannot record the local maximum: " + err.Text());
    return false;
  }
  std::cout << "local maximum: " << max << '\n';
  if (std::vector<int64_t> above = SongsAboveMax(archive, max); !above.empty()) {
    std::cerr << "kelo-archive: warning: " << AboveMaxWarning(above, max) << '\n';
  }
  if (max == 0) {
    std::cerr << "kelo-archive: warning: no song-list page from number 1 on; the service cannot "
                 "compose lyrics from this archive\n";
  }
  return true;
}

// Writes every number the summary line leaves out to a new file in the
// temporary directory (not beside the archive, whose disk may be the one
// that is full) and returns its path; when it cannot, writes them to
// standard error instead and returns "standard error".
std::string writeFullLists(const FetchSummary& summary) {
  const std::string text = FullLists(summary);
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                     "/kelo-archive-numbers-XXXXXX.txt";
  // mkstemps makes the file itself, so no link planted in a shared /tmp is
  // followed.
  if (int fd = mkstemps(path.data(), 4); fd >= 0) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (close(fd) == 0 && done == text.size()) return path;
    unlink(path.c_str());
  }
  std::cerr << text;
  return "standard error";
}

// The command line of this run with --from set to `from`: what to run to go
// on where it stopped.
std::string resumeCommand(const std::vector<std::string>& args, int64_t from) {
  std::string line = "kelo-archive";
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // The two-argument form: option and old value are replaced together, and the extra increment
    // skips the old value. With from = 412, "--from 7" becomes "--from 412". A trailing "--from"
    // without a value falls through and is copied as it is.
    if (arg == "--from" && i + 1 < args.size()) {
      line += " --from " + std::to_string(from);
      ++i;
      continue;
    }
    if (arg.starts_with("--from=")) arg = "--from=" + std::to_string(from);
    // Only characters that a shell leaves alone count as plain; anything else, such as a space,
    // '&' or '?' in an address, gets the argument quoted.
    const bool plain =
        arg.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_=./:%+@,") ==
        std::string::npos;
    // An empty argument passes the character test, as it has no offending character, but must be
    // quoted as '' or it would vanish from the pasted command.
    if (plain && !arg.empty()) {
      line += " " + arg;
    } else {
      std::string quoted = "'";
      // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
      // quote and opens it again: it's becomes 'it'\''s'.
      for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      line += " " + quoted + "'";
    }
  }
  return line;
}

// With `created` (this run made the archive), *storedNothing says whether it
// is still empty at the end, for the caller to take it away again.
int runFetch(vesk::Vesk& archive, const Command& cmd, const std::vector<std::string>& args,
             bool created, bool* storedNothing) {
  *storedNothing = true;
  archive.SetRemoteBase(cmd.base);
  FetchOptions options{.from = cmd.from,
                       .to = cmd.to,
                       .delay = cmd.delay,
                       .refresh = cmd.refresh,
                       .recheckNothingFound = cmd.recheck,
                       .jobs = cmd.jobs,
                       .retries = cmd.retries,
                       .retryWait = cmd.retryWait};
  options.remote.connectTimeout = cmd.connectTimeout;
  options.remote.stallTimeout = cmd.stallTimeout;
  options.remote.totalTimeout = cmd.pageTimeout;
  options.remote.maxBodyBytes = static_cast<size_t>(cmd.maxPage);
  options.remote.userAgent = UserAgent(cmd.contact);

  catchInterrupts();
  vesk::RemoteOptions robotsRemote = options.remote;
  robotsRemote.cancelled = [] { return stopRequested.load(); };
  // Read only for a warning when robots.txt is not followed: not worth a wait.
  const RobotsRetry robotsRetry{.retries = cmd.ignoreRobots ? 0 : cmd.retries,
                                .wait = cmd.retryWait};
  RobotsVerdict robots = ReadRobots(cmd.base, kRobotsAgent, robotsRemote, robotsRetry);
  if (stopRequested) return fail("stopped before the first page");
  if (!robots.warning.empty()) std::cerr << "kelo-archive: warning: " << robots.warning << '\n';
  if (!robots.unreachable.empty()) {
    if (!cmd.ignoreRobots) {
      return fail(robots.unreachable +
                  ": a site whose robots.txt cannot be read is taken to disallow everything; "
                  "nothing fetched (--ignore-robots fetches anyway, if the site's owner agrees)");
    }
    std::cerr << "kelo-archive: warning: " << robots.unreachable
              << "; fetching anyway as --ignore-robots asks\n";
  } else if (cmd.ignoreRobots) {
    std::cerr << "kelo-archive: warning: the site's robots.txt is not followed; fetching anyway "
                 "as --ignore-robots asks\n";
  } else {
    options.robots = &robots.rules;
    options.readRobots = [&] {
      return ReadRobots(cmd.base, kRobotsAgent, robotsRemote, robotsRetry);
    };
    if (RobotsLifetimeForTest != nullptr) options.robotsLifetime = RobotsLifetimeForTest();
  }
  if (auto crawlDelay = robots.rules.CrawlDelay(); crawlDelay && *crawlDelay > options.delay) {
    std::cerr << "kelo-archive: the site's robots.txt asks for a Crawl-delay of "
              << crawlDelay->count() << " ms; using it in place of --delay\n";
    options.delay = *crawlDelay;
  }

  std::cout << "fetching no" << cmd.from << "..no" << cmd.to << " from " << cmd.base << " into "
            << cmd.db << '\n';
  Progress progress(std::cout, std::cerr, isatty(STDOUT_FILENO) == 1, cmd.to - cmd.from + 1);
  progress.SetColumns(terminalColumns());
  FetchSummary summary = RunFetch(archive, options, progress, &stopRequested);
  if (SummaryListsAreCut(summary)) summary.fullLists = writeFullLists(summary);
  std::cerr << SummaryLine(summary) << (summary.stoppedEarly ? " (stopped early)" : "") << '\n';
  if (!summary.siteStop.empty()) {
    std::cerr << "kelo-archive: " << summary.siteStop << "; stopped. To go on later, run:\n  "
              << resumeCommand(args, summary.resumeFrom) << '\n';
  }
  *storedNothing = summary.songs == 0 && summary.nothingFound == 0;
  if (created && *storedNothing) return kExitFailure;
  bool maxOk = updateMax(archive, &summary.verdicts);
  return summary.failed.empty() && summary.disallowed.empty() && !summary.stoppedEarly && maxOk
             ? kExitOk
             : kExitFailure;
}

int runImport(vesk::Vesk& archive, const std::vector<PageFile>& pages, size_t problems) {
  Progress progress(std::cout, std::cerr, isatty(STDOUT_FILENO) == 1,
                    static_cast<int64_t>(pages.size()));
  progress.SetColumns(terminalColumns());
  ImportSummary summary = ImportPages(archive, pages, progress);
  std::cout << summary.songs << " songs stored, " << summary.nothingFound << " nothing found, "
            << summary.failed.size() + problems << " failed"
            << (summary.stoppedEarly ? " (stopped early)" : "") << '\n';
  bool maxOk = updateMax(archive, &summary.verdicts);
  return summary.failed.empty() && problems == 0 && !summary.stoppedEarly && maxOk ? kExitOk
                                                                                   : kExitFailure;
}

int runShow(vesk::Vesk& archive, int64_t n) {
  std::unique_ptr<vesk::Song> song;
  vesk::Error err = archive.GetSong(n, &song);
  if (err.IsSongIdNotFound()) return fail("song " + std::to_string(n) + " is not stored");
  if (err && song) {
    return fail("song " + std::to_string(n) + ": the stored record is damaged (" + err.Text() +
                "); fetch it again to repair");
  }
  if (err) return fail("cannot read song " + std::to_string(n) + ": " + err.Text());
  WriteSongJSON(*song, std::cout);
  return kExitOk;
}

int runStats(vesk::Vesk& archive) {
  ArchiveStats stats;
  if (vesk::Error err = CollectStats(archive, &stats)) {
    return fail("cannot read the archive: " + err.Text());
  }
  std::cout << FormatStats(stats);
  return kExitOk;
}

int run(const std::vector<std::string>& args) {
  Command cmd;
  if (std::string error = ParseCommandLine(args, &cmd); !error.empty()) {
    std::cerr << "kelo-archive: " << error << "\nTry 'kelo-archive --help'.\n";
    return kExitUsage;
  }
  if (cmd.verb == Verb::kHelp) {
    std::cout << Usage();
    return kExitOk;
  }

  // Pages are looked up before the archive is opened, so that a mistyped
  // path does not leave a new empty archive behind.
  std::vector<PageFile> pages;
  std::vector<std::string> problems;
  if (cmd.verb == Verb::kImport) {
    pages = CollectPageFiles(cmd.paths, &problems);
    for (const std::string& problem : problems) std::cerr << "kelo-archive: " << problem << '\n';
    if (pages.empty()) return fail("no saved pages to import");
  }

  const bool create = cmd.verb == Verb::kFetch || cmd.verb == Verb::kImport;
  std::error_code ec;
  const bool created = create && !std::filesystem::exists(cmd.db, ec) && !ec;
  std::unique_ptr<vesk::Vesk> archive;
  if (vesk::Error err = OpenArchive(cmd.db, create, &archive)) return fail(err.Text());

  switch (cmd.verb) {
    case Verb::kFetch: {
      bool storedNothing = false;
      const int status = runFetch(*archive, cmd, args, created, &storedNothing);
      // A run that could not reach the site leaves no empty archive behind
      // for the next run or the service to take for a filled one.
      if (created && storedNothing) {
        archive.reset();
        std::filesystem::remove_all(cmd.db, ec);
        std::cerr << "kelo-archive: nothing stored; " << cmd.db
                  << (ec ? " was made and could not be taken away again: " + ec.message()
                         : " is not left behind")
                  << '\n';
      }
      return status;
    }
    case Verb::kImport:
      return runImport(*archive, pages, problems.size());
    case Verb::kUpdateMax:
      return updateMax(*archive) ? kExitOk : kExitFailure;
    case Verb::kShow:
      return runShow(*archive, cmd.number);
    case Verb::kStats:
      return runStats(*archive);
    case Verb::kHelp:
      break;
  }
  return kExitOk;
}

}  // namespace
}  // namespace kelo::tools

int main(int argc, char** argv) {
  kelo::tools::ignoreBrokenPipes();
  return kelo::tools::run(std::vector<std::string>(argv + 1, argv + argc));
}
