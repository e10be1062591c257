/*
 * Derives the sweep interval from the shortest client time-out.
 */
#include "server/net/connection_reaper.h"

namespace kelo::net {

std::chrono::milliseconds SweepPeriod(const HttpLimits& limits) {
  const auto shortest = std::min({limits.header, limits.body, limits.keepAlive, limits.send});
  // 2 s gives 500 ms; from 4 s up it stays 1 s.
  return std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10),
                                               std::chrono::seconds(1));
}

}  // namespace kelo::net
