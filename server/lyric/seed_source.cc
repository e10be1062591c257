/*
 * Reads the wall clock as one nanosecond count.
 */
#include "server/lyric/seed_source.h"

#include <time.h>

namespace kelo {

int64_t NowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Widened before multiplying, since a 32-bit product would overflow.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace kelo
