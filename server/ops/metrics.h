// Counters, gauges and histograms of the running service, written out in the
// Prometheus text exposition format (version 0.0.4). None of the libraries the
// service is built on (those that scripts/deps installs from Debian) writes
// that format, and Debian packages no C++ client for it, so it is done here
// by hand; it is a few lines per type.
//
// Counting sits on every request's path, so counters and histograms are
// sharded: each thread adds to one of a few cache-line-sized slots with a
// relaxed atomic add, and only a scrape sums the slots.
//
// Thread-safety: every member function of every class here may be called from
// any number of threads at once.
#ifndef SERVER_OPS_METRICS_H_
#define SERVER_OPS_METRICS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelo::ops {

// Label names and values of one series, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

namespace internal {

inline constexpr size_t kShards = 8;

// The slot of the calling thread, fixed for its lifetime.
size_t ShardIndex();

struct alignas(64) CounterShard {
  std::atomic<uint64_t> value{0};
};

}  // namespace internal

// A count that only goes up.
class Counter {
 public:
  void Add(uint64_t n = 1) {
    shards_[internal::ShardIndex()].value.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Value() const;

 private:
  internal::CounterShard shards_[internal::kShards];
};

// A value that is set, not counted.
class Gauge {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations sorted into buckets with fixed upper bounds, plus their sum
// and count.
class Histogram {
 public:
  // At most this many bounds.
  static constexpr size_t kMaxBounds = 23;

  // `bounds` must ascend and be at most kMaxBounds; the +Inf bucket is
  // implied. Throws std::invalid_argument otherwise.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double value);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  struct alignas(64) Shard {
    std::atomic<uint64_t> buckets[kMaxBounds + 1] = {};
    std::atomic<double> sum{0};
  };

  std::vector<double> bounds_;
  Shard shards_[internal::kShards];
};

// Bucket bounds for request latencies in seconds, from 100 µs to 10 s.
std::vector<double> LatencyBuckets();

// The metrics of one process. Series are grouped into families by name; a
// family has one type and one help text, and its series differ by labels.
// Pointers returned stay valid as long as the registry.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each Add* returns the series `name`{`labels`}, making it (and its family)
  // on first use; a later call with the same name and labels returns the same
  // series. Throws std::invalid_argument for a name or label name that is not
  // valid in the format, or when `name` is already a family of another type.
  Counter* AddCounter(const std::string& name, const std::string& help, const Labels& labels = {});
  Gauge* AddGauge(const std::string& name, const std::string& help, const Labels& labels = {});
  Histogram* AddHistogram(const std::string& name, const std::string& help, const Labels& labels,
                          std::vector<double> bounds);

  // Series whose value is asked of `read` at every scrape, for values that
  // another part keeps (queue length, open connections, a cache's counts).
  // `read` runs on the scraping thread and must be safe there; registering
  // the same name and labels twice throws std::invalid_argument.
  void AddGaugeFunc(const std::string& name, const std::string& help, std::function<double()> read,
                    const Labels& labels = {});
  void AddCounterFunc(const std::string& name, const std::string& help,
                      std::function<double()> read, const Labels& labels = {});

  // Every family in the order of registration, each series in its order.
  // Calls the registered functions with the registry locked, so they must
  // not register anything themselves.
  std::string Text() const EXCLUDES(mutex_);

 private:
  enum class Type { kCounter, kGauge, kHistogram };
  struct Series {
    Labels labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::function<double()> read;
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::vector<std::unique_ptr<Series>> series;
  };

  // The series for name and labels, made if new; `fresh` says whether it was.
  Series* series(const std::string& name, const std::string& help, Type type, const Labels& labels,
                 bool* fresh) EXCLUDES(mutex_);
  // A new series whose value `read` gives at each scrape; throws when it exists.
  void addFunc(const std::string& name, const std::string& help, Type type,
               std::function<double()> read, const Labels& labels) EXCLUDES(mutex_);

  mutable base::Mutex mutex_;
  std::vector<std::unique_ptr<Family>> families_ GUARDED_BY(mutex_);
};

// The content type of Registry::Text.
inline constexpr char kTextFormat[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kelo::ops

#endif  // SERVER_OPS_METRICS_H_
