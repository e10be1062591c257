// Progress of a long archive run: a redrawn bar with rate and ETA on a
// terminal, one plain line per step otherwise (logs, pipes, CI).
//
// Thread-safety: used by one thread.
#ifndef TOOLS_PROGRESS_H_
#define TOOLS_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace kelo::tools {

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Reports steps on `out` and notes on `notes` (neither owned; both must
  // outlive this) for a run of `total` steps. `terminal` selects the redrawn
  // bar, which is then cleared around each note. `clock` is for tests.
  Progress(
      std::ostream& out, std::ostream& notes, bool terminal, int64_t total,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // One step is done. `what` names the step and its outcome (e.g.
  // "no12 stored, 3 entries, 3 lyrics"); `worked` says whether it did real
  // work (a request, a file read): only those count for the rate and the
  // estimate, so skipped numbers do not make the run look faster than it is.
  void Step(std::string_view what, bool worked);

  // A line that must stay visible (a failure): on a terminal the bar is
  // cleared first and redrawn after it.
  void Note(std::string_view line);

  // The terminal's width in columns: the redrawn line is kept narrower, so
  // that it never wraps. 0 (the default): no limit.
  void SetColumns(int columns) { columns_ = columns; }

  // Ends the bar's line; call once after the last step.
  void Finish();

  // "1.50/s  ETA 0:01:20" (worked steps a second), or "--/s  ETA --:--:--"
  // before the first worked step.
  std::string RateAndEta() const;

 private:
  void drawBar();

  std::ostream& out_;
  std::ostream& notes_;
  const bool terminal_;
  const int64_t total_;
  const Clock clock_;
  const std::chrono::steady_clock::time_point start_;
  int64_t done_ = 0;
  int64_t worked_ = 0;
  std::string lastWhat_;
  bool barShown_ = false;
  int columns_ = 0;
};

}  // namespace kelo::tools

#endif  // TOOLS_PROGRESS_H_
