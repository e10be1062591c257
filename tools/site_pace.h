// The pace of requests to one site, shared by every job of a run: a least
// gap between two requests, and pauses the site asks for.
#ifndef TOOLS_SITE_PACE_H_
#define TOOLS_SITE_PACE_H_

#include <chrono>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelo::tools {

// Thread-safety: every operation may be called from any thread.
class SitePace {
 public:
  using Clock = std::chrono::steady_clock;

  // Requests at least `gap` apart; 0: no pace of its own.
  explicit SitePace(std::chrono::milliseconds gap) : gap_(gap) {}

  // Requests at least `gap` apart from the next slot on (the site's
  // robots.txt, read again, asks for another Crawl-delay).
  void SetGap(std::chrono::milliseconds gap) EXCLUDES(mu_);

  // The time at which the caller may send its next request. Each call takes
  // its own slot, `gap` after the slot taken before, so that jobs waiting at
  // once go out one gap apart.
  Clock::time_point Take() EXCLUDES(mu_);

  // No request before `until`: the site asked for a pause. A later time
  // extends the pause; an earlier one changes nothing.
  void HoldUntil(Clock::time_point until) EXCLUDES(mu_);

  // The end of the pause the site asked for; the epoch when none was asked.
  Clock::time_point HeldUntil() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::chrono::milliseconds gap_ GUARDED_BY(mu_);
  Clock::time_point next_ GUARDED_BY(mu_){};  // the next free slot
  Clock::time_point hold_ GUARDED_BY(mu_){};
};

}  // namespace kelo::tools

#endif  // TOOLS_SITE_PACE_H_
