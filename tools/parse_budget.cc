#include "tools/parse_budget.h"

#include <algorithm>
#include <chrono>

namespace kelo::tools {

size_t ParseBudget::Take(size_t pieces, const std::function<bool()>& stop) {
  pieces = std::clamp<size_t>(pieces, 1, total_);
  base::MutexLock lock(&mu_);
  while (free_ < pieces) {
    if (stop && stop()) return 0;
    freed_.WaitUntil(&mu_, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  }
  free_ -= pieces;
  return pieces;
}

void ParseBudget::Give(size_t pieces) {
  if (pieces == 0) return;
  {
    base::MutexLock lock(&mu_);
    free_ += pieces;
  }
  freed_.SignalAll();
}

// mimalloc's, when the binary is linked with it (the tests and sanitizer
// builds are not).
extern "C" void mi_collect(bool force) __attribute__((weak));

void ReturnFreedMemory() {
  if (mi_collect != nullptr) mi_collect(true);
}

size_t PiecesFor(size_t bytes, size_t cap) { return std::min(cap, bytes / 2 + 4096); }

}  // namespace kelo::tools
