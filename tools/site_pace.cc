#include "tools/site_pace.h"

#include <algorithm>

namespace kelo::tools {

SitePace::Clock::time_point SitePace::Take() {
  base::MutexLock lock(&mu_);
  const Clock::time_point slot = std::max({Clock::now(), next_, hold_});
  next_ = slot + gap_;
  return slot;
}

void SitePace::SetGap(std::chrono::milliseconds gap) {
  base::MutexLock lock(&mu_);
  gap_ = gap;
}

void SitePace::HoldUntil(Clock::time_point until) {
  base::MutexLock lock(&mu_);
  hold_ = std::max(hold_, until);
  // The gap counts from the end of the pause, not from a slot before it.
  next_ = std::max(next_, hold_);
}

SitePace::Clock::time_point SitePace::HeldUntil() const {
  base::MutexLock lock(&mu_);
  return hold_;
}

}  // namespace kelo::tools
