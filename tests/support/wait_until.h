// Waiting for a condition that another thread or process brings about, in
// place of a fixed sleep that is either too long or, on a loaded machine, too
// short.
#ifndef TESTS_SUPPORT_WAIT_UNTIL_H_
#define TESTS_SUPPORT_WAIT_UNTIL_H_

#include <chrono>
#include <thread>

namespace testing_support {

// Asks `condition` every `interval` until it holds or `timeout` has passed;
// returns whether it held. A condition that costs a request to another
// process asks less often.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds interval = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_WAIT_UNTIL_H_
