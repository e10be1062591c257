/*
 * Queues callables on a Boost.Asio thread pool, held behind Impl so that the header needs no Asio.
 */
#include "base/work_pool.h"

#include "base/cpu_budget.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kelo::base {

struct WorkPool::Impl {
  explicit Impl(size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

WorkPool::WorkPool(size_t threads)
    : impl_(std::make_unique<Impl>(threads != 0 ? threads : DefaultThreadCount())) {}

// Without join(), the pool's own destructor would stop it and drop work not yet started.
WorkPool::~WorkPool() { impl_->pool.join(); }

// post() only queues, so `work` never runs inside this call, even from a pool thread.
void WorkPool::Post(std::function<void()> work) { boost::asio::post(impl_->pool, std::move(work)); }

}  // namespace kelo::base
