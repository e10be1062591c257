#include "server/net/event_loops.h"

#include <algorithm>

namespace kelo::net {

namespace {

// The loop that this thread runs, on the threads of EventLoops.
thread_local const boost::asio::io_context* runningLoop = nullptr;

}  // namespace

EventLoops::EventLoops(size_t count) {
  for (size_t i = 0; i < std::max<size_t>(1, count); ++i) {
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.emplace_back(loops_.back()->get_executor());
  }
}

EventLoops::~EventLoops() {
  End([] {});
}

void EventLoops::Start() {
  base::MutexLock lock(&mutex_);
  if (started_ || ended_) return;
  started_ = true;
  for (auto& loop : loops_) {
    threads_.emplace_back([loop = loop.get()] {
      runningLoop = loop;
      loop->run();
    });
  }
}

bool EventLoops::Started() {
  base::MutexLock lock(&mutex_);
  return started_;
}

bool EventLoops::OnLoop(const LoopExecutor& loop) { return &loop.context() == runningLoop; }

void EventLoops::Pass() {
  if (!Started()) return;
  // A loop runs what is posted to it in order, one at a time: once each has
  // run a step posted now, it has run everything posted before.
  size_t pending = loops_.size();
  base::Mutex mutex;
  base::CondVar passed;
  for (auto& loop : loops_) {
    boost::asio::post(*loop, [&] {
      base::MutexLock lock(&mutex);
      if (--pending == 0) passed.SignalAll();
    });
  }
  base::MutexLock lock(&mutex);
  while (pending != 0) passed.Wait(&mutex);
}

void EventLoops::End(const std::function<void()>& beforeGone) {
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(&mutex_);
    if (ended_) return;
    ended_ = true;
    threads.swap(threads_);
  }
  for (auto& loop : loops_) loop->stop();
  for (std::thread& thread : threads) thread.join();
  beforeGone();
  work_.clear();
  loops_.clear();
}

}  // namespace kelo::net
