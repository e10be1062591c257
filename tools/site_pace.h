// The pace of requests to one site, shared by every job of a run: a least
// gap between two requests, and pauses the site asks for.
#ifndef TOOLS_SITE_PACE_H_
#define TOOLS_SITE_PACE_H_

#include <chrono>
#include <mutex>

namespace kelo::tools {

// Thread-safety: every operation may be called from any thread.
class SitePace {
 public:
  using Clock = std::chrono::steady_clock;

  // Requests at least `gap` apart; 0: no pace of its own.
  explicit SitePace(std::chrono::milliseconds gap) : gap_(gap) {}

  // The time at which the caller may send its next request. Each call takes
  // its own slot, `gap` after the slot taken before, so that jobs waiting at
  // once go out one gap apart.
  Clock::time_point Take();

  // No request before `until`: the site asked for a pause. A later time
  // extends the pause; an earlier one changes nothing.
  void HoldUntil(Clock::time_point until);

  // The end of the pause the site asked for; the epoch when none was asked.
  Clock::time_point HeldUntil() const;

 private:
  const std::chrono::milliseconds gap_;
  mutable std::mutex mu_;
  Clock::time_point next_{};  // guarded by mu_: the next free slot
  Clock::time_point hold_{};  // guarded by mu_
};

}  // namespace kelo::tools

#endif  // TOOLS_SITE_PACE_H_
