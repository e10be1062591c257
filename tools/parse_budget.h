// The parse memory of a whole fetch run, shared by its jobs.
#ifndef TOOLS_PARSE_BUDGET_H_
#define TOOLS_PARSE_BUDGET_H_

#include <cstddef>
#include <functional>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelo::tools {

// A page parses into tags, runs of text and elements ("pieces") that cost
// about 110 bytes each, and its entries live on until the song is written.
// Each job takes the pieces its page may need before it parses and gives
// them back once the song is written or refused, so however many jobs run,
// the pages between parse and store never hold more than the budget: a job
// whose page does not fit waits for the others.
// Thread-safety: every operation may be called from any thread.
class ParseBudget {
 public:
  explicit ParseBudget(size_t pieces) : total_(pieces), free_(pieces) {}

  // Waits until `pieces` (at most the whole budget, so that a page alone
  // always fits) are free and takes them. Returns what it took; 0 when
  // `stop` (may be empty, polled while waiting) said to stop first.
  size_t Take(size_t pieces, const std::function<bool()>& stop) EXCLUDES(mu_);

  // Gives back what Take took.
  void Give(size_t pieces) EXCLUDES(mu_);

  size_t total() const { return total_; }

 private:
  const size_t total_;
  base::Mutex mu_;
  base::CondVar freed_;
  size_t free_ GUARDED_BY(mu_);
};

// Hands the memory this thread has freed back to the system now, where the
// allocator would keep it for a while: after a large page, so that the pages
// of many jobs do not each leave their parse's room behind in their own
// thread's heap. Does nothing without mimalloc.
void ReturnFreedMemory();

// The most pieces `bytes` of HTML may parse into, for what a job takes
// before it parses: a page of tiny tags gives about one piece for every two
// bytes (ordinary pages of lyrics one for every sixteen). A page that needs
// more is parsed again with the whole per-page cap taken.
size_t PiecesFor(size_t bytes, size_t cap);

}  // namespace kelo::tools

#endif  // TOOLS_PARSE_BUDGET_H_
