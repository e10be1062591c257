// Whether the service is fit to take requests, as "/healthz" reports it:
// ready once it listens and can compose (the service decides what that takes),
// and no longer once it is stopping.
//
// Thread-safety: all member functions may be called from any thread.
#ifndef SERVER_OPS_HEALTH_H_
#define SERVER_OPS_HEALTH_H_

#include <atomic>
#include <functional>

namespace kelo::ops {

class Health {
 public:
  // `canServe` is asked until it first answers true; from then on the
  // service counts as ready for good.
  explicit Health(std::function<bool()> canServe) : canServe_(std::move(canServe)) {}

  enum class State { kStarting, kReady, kStopping };
  State Check();

  // From now on Check answers kStopping.
  void SetStopping() { stopping_.store(true); }

 private:
  std::function<bool()> canServe_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace kelo::ops

#endif  // SERVER_OPS_HEALTH_H_
