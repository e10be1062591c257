// Part of the test build of the archive tool (kelo-archive-for-test): with
// KELO_ARCHIVE_TEST_KILL_AT_WRITE=k the process kills itself with SIGKILL
// right before the k-th write it makes through WritePage, the tests' way to
// stop the tool at every point of a song's write. Never linked into the
// shipped kelo-archive.
#include <signal.h>

#include <cstdlib>

#include "tools/store_page.h"

namespace kelo::tools {

void WritePointForTest() {
  static const long kKillAt = [] {
    const char* at = std::getenv("KELO_ARCHIVE_TEST_KILL_AT_WRITE");
    return at == nullptr ? 0L : std::atol(at);
  }();
  static long writes = 0;  // WritePage runs on one thread
  if (kKillAt > 0 && ++writes == kKillAt) raise(SIGKILL);
}

}  // namespace kelo::tools
