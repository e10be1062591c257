// Whether the service is fit to take requests, as "/healthz" reports it:
// ready once it can compose (the archive's maximum song number was read and
// the queue has had a lyric put in), and no longer once it is stopping.
//
// Thread-safety: all member functions may be called from any thread.
#ifndef SERVER_OPS_HEALTH_H_
#define SERVER_OPS_HEALTH_H_

#include <atomic>
#include <functional>

namespace kelo::ops {

class Health {
 public:
  // `canCompose` is asked until it first answers true; from then on the
  // service counts as able to compose for good.
  explicit Health(std::function<bool()> canCompose) : canCompose_(std::move(canCompose)) {}

  enum class State { kStarting, kReady, kStopping };
  State Check();

  // From now on Check answers kStopping.
  void SetStopping() { stopping_.store(true); }

 private:
  std::function<bool()> canCompose_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace kelo::ops

#endif  // SERVER_OPS_HEALTH_H_
