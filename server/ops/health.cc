/*
 * Answers stopping before anything else, and keeps ready once canServe_ has said true.
 */
#include "server/ops/health.h"

namespace kelo::ops {

Health::State Health::Check() {
  if (stopping_.load()) return State::kStopping;
  if (!ready_.load()) {
    if (!canServe_()) return State::kStarting;
    ready_.store(true);
  }
  return State::kReady;
}

}  // namespace kelo::ops
