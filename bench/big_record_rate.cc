// The queue's generator against a client that composes seeded lyrics at the
// same time, over the archive whose one song is a 1 MB record (see
// tests/support/big_record_archive.h), driving the real service over HTTP.
//
// Measured in one run, on one service:
//   - the reference: seeded compositions one after another ("/rlg?r=<seed>"
//     on one kept-alive connection) while the generator idles on a full queue;
//   - the generator's time per lyric while another client composes seeded
//     lyrics without pause: the queue is emptied, then the next lyrics taken
//     without a seed each wait for the generator, so the time between them is
//     its time per lyric;
//   - the seeded client's own time per lyric meanwhile;
//   - a static file's time on a kept-alive connection, alone and while as
//     many clients as the machine has cores compose seeded lyrics without
//     pause: what the archive does to requests that never read it.
// Target: the generator's time per lyric at most 1.5 x the reference.
//
// Environment: KELO_BIG_SEEDED (reference compositions, at least; default
// 40), KELO_BIG_QUEUED (lyrics awaited from the generator, at least; default
// 20); each phase also lasts at least two seconds.
// KELO_BIG_FRESH=1 (every request on a connection of its own, which also
// makes the service give heap pages back after each).
// Exit status 0 when it ran (whatever the ratio), 1 when the service failed.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/big_record_archive.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::HttpConnection;
using testing_support::HttpResult;

constexpr int kQueueRoom = 11;  // ten queued and one in the generator's hand
// Each phase lasts at least this long, so that fast compositions are
// averaged over many.
constexpr auto kMinPhase = std::chrono::seconds(2);

int envCount(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const int n = std::atoi(text);
  return n > 0 ? n : fallback;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Durations of single requests, in seconds. The median keeps the figures
// steady when other work on the machine stalls a request now and then.
class Samples {
 public:
  void Add(Clock::duration d) { seconds_.push_back(seconds(d)); }
  int Count() const { return static_cast<int>(seconds_.size()); }
  double Mean() const {
    return seconds_.empty() ? 0.0
                            : std::accumulate(seconds_.begin(), seconds_.end(), 0.0) /
                                  static_cast<double>(seconds_.size());
  }
  double Median() const {
    if (seconds_.empty()) return 0.0;
    std::vector<double> sorted = seconds_;
    std::nth_element(sorted.begin(),
                     sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    return sorted[sorted.size() / 2];
  }

 private:
  std::vector<double> seconds_;
};

// User and system time of process `pid` so far, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces, start past ')'.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

// Waits until the service has burnt next to no CPU for half a second: the
// generator has filled the queue and waits.
void waitIdle(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  long last = cpuTicks(pid);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long now = cpuTicks(pid);
    if (now - last <= 2) return;
    last = now;
  }
  throw std::runtime_error("the service never went idle");
}

HttpResult get(HttpConnection* connection, const std::string& url, bool fresh) {
  HttpResult r = fresh ? testing_support::HttpGet(url, 600) : connection->Get(url, 600);
  if (!r.ok || r.status != 200) {
    throw std::runtime_error("GET " + url + ": " + (r.ok ? std::to_string(r.status) : r.error));
  }
  return r;
}

int run() {
  const int seededCount = envCount("KELO_BIG_SEEDED", 40);
  const int queuedCount = envCount("KELO_BIG_QUEUED", 20);
  const bool fresh = envCount("KELO_BIG_FRESH", 0) == 1;

  testing_support::TempDir dir;
  testing_support::PrepareWorkDir(dir.path().string(), KELO_SOURCE_DIR, [](vesk::KVS* kvs) {
    testing_support::WriteBigRecordArchive(kvs);
  });
  testing_support::KeloInstance kelo(KELO_BINARY, dir.path().string(),
                                     testing_support::FcgiListen::kUnix);
  const std::string base = kelo.BaseUrl();
  waitIdle(kelo.pid());

  // A static file, its reference taken while nothing else runs.
  const std::string file = base + "/r/style.css";
  HttpConnection staticConnection;
  const auto timeStatic = [&](Samples* samples) {
    const auto begin = Clock::now();
    while (samples->Count() < 200 || Clock::now() - begin < kMinPhase) {
      const auto t = Clock::now();
      get(&staticConnection, file, fresh);
      samples->Add(Clock::now() - t);
    }
  };
  Samples staticAlone;
  timeStatic(&staticAlone);

  HttpConnection reference;
  Samples alone;
  auto start = Clock::now();
  while (alone.Count() < seededCount || Clock::now() - start < kMinPhase) {
    const auto t = Clock::now();
    get(&reference, base + "/rlg?r=" + std::to_string(alone.Count() + 1), fresh);
    alone.Add(Clock::now() - t);
  }

  std::atomic<bool> stop{false};
  Samples contended;
  std::string composerError;
  std::thread composer([&] {
    HttpConnection connection;
    try {
      for (int seed = alone.Count() + 1; !stop.load(); ++seed) {
        const auto t = Clock::now();
        get(&connection, base + "/rlg?r=" + std::to_string(seed), fresh);
        if (stop.load()) break;  // the generator was no longer being measured
        contended.Add(Clock::now() - t);
      }
    } catch (const std::exception& e) {
      composerError = e.what();
    }
  });
  HttpConnection queue;
  // Lets the composer get going before the queue is emptied.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  start = Clock::now();
  for (int i = 0; i < kQueueRoom; ++i) get(&queue, base + "/rlg", fresh);
  const double drain = seconds(Clock::now() - start);
  Samples generator;
  start = Clock::now();
  while (generator.Count() < queuedCount || Clock::now() - start < kMinPhase) {
    const auto t = Clock::now();
    get(&queue, base + "/rlg", fresh);
    generator.Add(Clock::now() - t);
  }
  stop = true;
  composer.join();
  if (!composerError.empty()) throw std::runtime_error(composerError);

  // Static answers while every core's worth of clients composes.
  stop = false;
  std::vector<std::thread> composers;
  std::vector<std::string> errors(std::max(1u, std::thread::hardware_concurrency()));
  for (size_t c = 0; c < errors.size(); ++c) {
    composers.emplace_back([&, c] {
      HttpConnection connection;
      try {
        for (int seed = 100000 * static_cast<int>(c + 1); !stop.load(); ++seed) {
          get(&connection, base + "/rlg?r=" + std::to_string(seed), fresh);
        }
      } catch (const std::exception& e) {
        errors[c] = e.what();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Samples staticBusy;
  timeStatic(&staticBusy);
  stop = true;
  for (auto& thread : composers) thread.join();
  for (const std::string& error : errors) {
    if (!error.empty()) throw std::runtime_error(error);
  }

  printf("archive: 1 song, %zu-byte page, %d entries without lyric; clients on %s\n",
         testing_support::kBigRecordPageBytes, testing_support::kBigRecordEntries,
         fresh ? "a connection per request" : "kept-alive connections");
  printf("%-58s %8s %8s %8s %8s %7s\n", "ms per lyric", "median", "x ref", "mean", "x ref",
         "count");
  const double refMedian = alone.Median(), refMean = alone.Mean();
  const auto row = [&](const char* what, const Samples& samples) {
    printf("%-58s %8.3f %8.2f %8.3f %8.2f %7d\n", what, samples.Median() * 1e3,
           samples.Median() / refMedian, samples.Mean() * 1e3, samples.Mean() / refMean,
           samples.Count());
  };
  row("seeded composition alone (reference)", alone);
  row("generator while another client composes (target <= 1.5)", generator);
  row("seeded composition while the generator composes", contended);
  printf("11 queued lyrics taken one after another: %.3f ms in all\n", drain * 1e3);
  printf(
      "static file: median %.3f ms alone, %.3f ms while %zu clients compose (%.2fx; %d and %d "
      "requests)\n",
      staticAlone.Median() * 1e3, staticBusy.Median() * 1e3, errors.size(),
      staticBusy.Median() / staticAlone.Median(), staticAlone.Count(), staticBusy.Count());
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    fprintf(stderr, "big_record_rate: %s\n", e.what());
    return 1;
  }
}
