/*
 * Keeps metrics in families by name, each with one series for each label set, and writes them out
 * in the Prometheus text format. Registration takes two steps: series() finds or creates the entry
 * under the lock, then the Add method locks again to fill it. Observing a value does not take the
 * registry lock; it touches one shard with atomic operations, and reading adds the shards up. Text
 * holds the lock for the whole output.
 */
#include "server/ops/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace kelo::ops {
namespace internal {

// A thread takes the next number on its first call and keeps it for life, so threads spread evenly
// over the shards. With more than kShards threads some share a shard, which is why the shard
// values still have to be atomic.
size_t ShardIndex() {
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

}  // namespace internal

namespace {

// Metric names [a-zA-Z_:][a-zA-Z0-9_:]*, label names the same without ':'.
bool validName(const std::string& name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit is accepted only after the first character: "p50" passes, "50p" does not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// HELP texts escape backslash and line feed; label values also the quote.
std::string escape(const std::string& text, bool quote) {
  std::string out;
  // A single pass over the source, so a backslash added by one escape is not escaped again by
  // another.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest text that reads back as the same double; without an
  // exponent where that stays short, as people read counts and bounds.
  char text[64];
  const double magnitude = std::fabs(value);
  // Zero is tested separately because it lies below the lower limit. So 0.00025 is written as it
  // stands, while 1e21 keeps its exponent. The fixed form has at most 21 digits before the point
  // in this range, so the buffer is large enough.
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto result = plain ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed)
                      : std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// "{a="x",b="y"}", with `extra` (e.g. le) last; empty without labels.
std::string labelText(const Labels& labels, const std::string& extraName = "",
                      const std::string& extraValue = "") {
  if (labels.empty() && extraName.empty()) return "";
  std::string out = "{";
  bool first = true;
  auto add = [&](const std::string& name, const std::string& value) {
    if (!first) out += ',';
    first = false;
    out += name + "=\"" + escape(value, true) + '"';
  };
  for (const auto& [name, value] : labels) add(name, value);
  if (!extraName.empty()) add(extraName, extraValue);
  return out + "}";
}

// Adds by compare and exchange. When another thread gets in first, the failed exchange loads the
// current value into `seen`, and the sum is formed anew from it, so no addition is lost.
void addAtomic(std::atomic<double>& target, double value) {
  double seen = target.load(std::memory_order_relaxed);
  while (!target.compare_exchange_weak(seen, seen + value, std::memory_order_relaxed)) {
  }
}

}  // namespace

// The shards are read one after another, so an addition made during the loop may or may not be in
// the total.
uint64_t Counter::Value() const {
  uint64_t total = 0;
  for (const auto& shard : shards_) total += shard.value.load(std::memory_order_relaxed);
  return total;
}

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  // Observe stops at the first bound that is not below the value, which works only on ascending
  // bounds. An empty list is accepted and leaves a single bucket that takes every value.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) || bounds_.size() > kMaxBounds) {
    throw std::invalid_argument("histogram bounds must ascend, at most 23 of them");
  }
}

// Bounds are inclusive: with bounds 1 and 5, the value 1 goes to bucket 0, 1.5 to bucket 1 and 7
// to the extra bucket 2. The bucket and the sum are updated separately, so a concurrent Read may
// see one without the other.
void Histogram::Observe(double value) {
  // Bounds are few (about 15), so a linear walk beats a binary search.
  size_t bucket = 0;
  while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
  Shard& shard = shards_[internal::ShardIndex()];
  shard.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  addAtomic(shard.sum, value);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  // One place more than there are bounds, for values above the last.
  snapshot.cumulative.assign(bounds_.size() + 1, 0);
  for (const auto& shard : shards_) {
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      snapshot.cumulative[i] += shard.buckets[i].load(std::memory_order_relaxed);
    }
    snapshot.sum += shard.sum.load(std::memory_order_relaxed);
  }
  // Observe counts a value in one bucket only, and the running sum makes the counts cumulative: 2,
  // 3, 1 becomes 2, 5, 6. The last entry is then the number of observations, so the count agrees
  // with the "+Inf" bucket by construction.
  for (size_t i = 1; i <= bounds_.size(); ++i) snapshot.cumulative[i] += snapshot.cumulative[i - 1];
  snapshot.count = snapshot.cumulative.back();
  return snapshot;
}

// Ascending and 16 long, so the Histogram constructor accepts them.
std::vector<double> LatencyBuckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
          0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
}

// Finds or creates the series for a name and label set, and tells through `fresh` which it was.
// Families and series are held by unique_ptr, so the returned pointer stays good when the vectors
// grow. The lock is released on return; callers take it again before they touch the series.
Registry::Series* Registry::series(const std::string& name, const std::string& help, Type type,
                                   const Labels& labels, bool* fresh) {
  if (!validName(name, true)) throw std::invalid_argument("bad metric name: " + name);
  for (const auto& [label, value] : labels) {
    // Prometheus reserves names starting with "__", and Text adds "le" to histogram buckets
    // itself, so a label of that name would appear twice.
    if (!validName(label, false) || label.starts_with("__") ||
        (type == Type::kHistogram && label == "le")) {
      throw std::invalid_argument("bad label name: " + label);
    }
  }
  base::MutexLock lock(&mutex_);
  Family* family = nullptr;
  for (const auto& f : families_) {
    if (f->name == name) family = f.get();
  }
  // The first registration sets the help text; a later one with other words joins the family and
  // its text is dropped.
  if (family == nullptr) {
    families_.push_back(std::make_unique<Family>(Family{name, help, type, {}}));
    family = families_.back().get();
  } else if (family->type != type) {
    throw std::invalid_argument("metric " + name + " registered with another type");
  }
  for (const auto& s : family->series) {
    if (s->labels == labels) {
      *fresh = false;
      return s.get();
    }
  }
  family->series.push_back(std::make_unique<Series>());
  family->series.back()->labels = labels;
  *fresh = true;
  return family->series.back().get();
}

// Registering the same name and labels again returns the same counter, which the registry owns.
Counter* Registry::AddCounter(const std::string& name, const std::string& help,
                              const Labels& labels) {
  bool fresh = false;
  Series* s = series(name, help, Type::kCounter, labels, &fresh);
  base::MutexLock lock(&mutex_);
  if (s->read) throw std::invalid_argument("metric " + name + " is read by a function");
  // Two threads can get the same series from series(); the check under the lock lets just one of
  // them create the counter.
  if (!s->counter) s->counter = std::make_unique<Counter>();
  return s->counter.get();
}

Gauge* Registry::AddGauge(const std::string& name, const std::string& help, const Labels& labels) {
  bool fresh = false;
  Series* s = series(name, help, Type::kGauge, labels, &fresh);
  base::MutexLock lock(&mutex_);
  if (s->read) throw std::invalid_argument("metric " + name + " is read by a function");
  if (!s->gauge) s->gauge = std::make_unique<Gauge>();
  return s->gauge.get();
}

Histogram* Registry::AddHistogram(const std::string& name, const std::string& help,
                                  const Labels& labels, std::vector<double> bounds) {
  bool fresh = false;
  Series* s = series(name, help, Type::kHistogram, labels, &fresh);
  base::MutexLock lock(&mutex_);
  // The first call's bounds stay in force; later calls for this series get the existing histogram
  // and their bounds are ignored.
  if (!s->histogram) s->histogram = std::make_unique<Histogram>(std::move(bounds));
  return s->histogram.get();
}

void Registry::AddGaugeFunc(const std::string& name, const std::string& help,
                            std::function<double()> read, const Labels& labels) {
  addFunc(name, help, Type::kGauge, std::move(read), labels);
}

void Registry::AddCounterFunc(const std::string& name, const std::string& help,
                              std::function<double()> read, const Labels& labels) {
  addFunc(name, help, Type::kCounter, std::move(read), labels);
}

// Unlike the Add methods that return an object, this refuses a series that already exists, so a
// function never replaces another one or a counter in use.
void Registry::addFunc(const std::string& name, const std::string& help, Type type,
                       std::function<double()> read, const Labels& labels) {
  bool fresh = false;
  Series* s = series(name, help, type, labels, &fresh);
  base::MutexLock lock(&mutex_);
  if (!fresh) throw std::invalid_argument("metric " + name + " registered twice");
  s->read = std::move(read);
}

std::string Registry::Text() const {
  // The `read` functions run with this lock held, so they must not call back into the registry.
  base::MutexLock lock(&mutex_);
  std::string out;
  for (const auto& family : families_) {
    static constexpr const char* kTypeNames[] = {"counter", "gauge", "histogram"};
    out += "# HELP " + family->name + " " + escape(family->help, false) + "\n";
    // The type's numeric value is the index, so the names must stand in the order of the enum.
    out += "# TYPE " + family->name + " " + kTypeNames[static_cast<int>(family->type)] + "\n";
    for (const auto& s : family->series) {
      if (s->histogram) {
        Histogram::Snapshot snap = s->histogram->Read();
        const auto& bounds = s->histogram->bounds();
        // Goes one past the last bound for the "+Inf" bucket, which the format requires.
        for (size_t i = 0; i <= bounds.size(); ++i) {
          std::string le = i < bounds.size() ? number(bounds[i]) : "+Inf";
          out += family->name + "_bucket" + labelText(s->labels, "le", le) + " " +
                 number(static_cast<double>(snap.cumulative[i])) + "\n";
        }
        out += family->name + "_sum" + labelText(s->labels) + " " + number(snap.sum) + "\n";
        out += family->name + "_count" + labelText(s->labels) + " " +
               number(static_cast<double>(snap.count)) + "\n";
        continue;
      }
      // A series that series() has created but its Add method has not yet filled is written as 0.
      double value = 0;
      if (s->read) {
        value = s->read();
      } else if (s->counter) {
        value = static_cast<double>(s->counter->Value());
      } else if (s->gauge) {
        value = s->gauge->Value();
      }
      out += family->name + labelText(s->labels) + " " + number(value) + "\n";
    }
  }
  return out;
}

}  // namespace kelo::ops
