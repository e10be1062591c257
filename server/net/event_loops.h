// The event loops that serve a listener's connections, a thread each, and
// the hand-off to them from threads the listener does not own (a route's
// reply, a disk read). The HTTP and FastCGI listeners share it.
//
// Ownership: the listener owns its EventLoops. End stops and joins the
// threads and destroys the loops with whatever they still hold; from then
// on a hand-off (RunOn) is dropped rather than queued on a loop that no
// longer runs. A connection kept beyond End (by a reply still to come) must
// let go of what belongs to a loop (its socket, its timers) before the loops
// go: End calls `beforeGone` for that, once no loop runs.
//
// Thread-safety: every method may be called from any thread; loop() and
// front() only until End.
#ifndef SERVER_NET_EVENT_LOOPS_H_
#define SERVER_NET_EVENT_LOOPS_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "server/net/loop_socket.h"

namespace kelo::net {

class EventLoops {
 public:
  // Makes `count` loops (at least one), not yet running.
  explicit EventLoops(size_t count);
  // Ends the loops if End has not.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  size_t size() const { return loops_.size(); }
  boost::asio::io_context& loop(size_t i) const { return *loops_[i]; }
  boost::asio::io_context& front() const { return *loops_.front(); }

  // Starts a thread for each loop, the first time; later calls do nothing.
  void Start() EXCLUDES(mutex_);
  // Whether Start has run.
  bool Started() EXCLUDES(mutex_);

  // Runs `step` on `loop`, one of these: at once when called on that loop's
  // thread, queued otherwise; dropped once End has begun.
  template <class Step>
  void RunOn(const LoopExecutor& loop, Step&& step) EXCLUDES(mutex_) {
    if (OnLoop(loop)) {
      std::forward<Step>(step)();
      return;
    }
    base::MutexLock lock(&mutex_);
    if (!ended_) boost::asio::post(loop, std::forward<Step>(step));
  }

  // Whether this thread runs `loop`. Unlike asking the loop, safe once the
  // loop has gone.
  static bool OnLoop(const LoopExecutor& loop);

  // Returns once every loop has run all that was queued on it before the
  // call; at once when the loops were never started.
  void Pass() EXCLUDES(mutex_);

  // Stops the loops, joins their threads, calls `beforeGone` (on this
  // thread, with no loop running) and destroys the loops with whatever they
  // still hold. Later calls do nothing.
  void End(const std::function<void()>& beforeGone) EXCLUDES(mutex_);

 private:
  base::Mutex mutex_;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<LoopExecutor>> work_;
};

}  // namespace kelo::net

#endif  // SERVER_NET_EVENT_LOOPS_H_
