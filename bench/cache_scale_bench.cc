// The read cache at scale: over archives of 2,000, 20,000 and 100,000 songs
// (the largest with small pages; other counts as arguments, or
// $KELO_BENCH_SONGS alone for a smoke run), one thread composes lyrics of
// random seeds and writes each one's JSON document, as the JSON route does,
// for a few seconds ($KELO_SCALE_SECONDS, default 3)
//   - without a cache (the reference, measured in the same run, once the
//     archive has been read whole), beside the store's raw reads of a song
//     record and of one lyric record, as bytes,
//   - through a cache whose budget holds the whole archive, filled first by
//     WarmUp (its time is printed),
//   - through a cache of half the whole archive's bytes, after every song
//     has been drawn once in random order, which fills it as uniform draws
//     do; the lyrics of the seeds measured are then checked against those
//     the archive gives without a cache.
// Prints one row per run: lyrics/s and the ratio to the reference, the hit
// rate while measured, the process's resident memory at the end (freed heap
// is not always given back, so later rows may show earlier peaks) and the
// cache's own count of its bytes, and those bytes per song held.
// It allocates with glibc's malloc; to measure as the service allocates, run
// it with LD_PRELOAD=libmimalloc.so.2 MIMALLOC_PAGE_RESET=1
// MIMALLOC_DECOMMIT_DELAY=0 (main.cc's options; MIMALLOC_LARGE_OS_PAGES=1
// measures mimalloc's 2 MiB pages, which an operator may choose).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/archive_fixture.h"
#include "server/lyric/lyric.h"
#include "server/lyric/lyric_cache.h"
#include "vesk/internal/keys.h"
#include "vesk/vesk.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The resident set of this process, in MB.
double residentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return 0;
}

// Raw reads of the store, the reference for what a miss reads: records of
// random songs fetched as bytes, without decoding, for `limit` seconds;
// `key` names the record of song n. Returns records/s.
template <typename Key>
double storeReads(vesk::KVS* kvs, int64_t maxId, double limit, Key key) {
  std::mt19937_64 numbers(5);
  std::string value;
  int64_t reads = 0;
  const Clock::time_point start = Clock::now();
  while (seconds(Clock::now() - start) < limit) {
    for (int i = 0; i < 16; ++i, ++reads) {
      (void)kvs->Get(key(static_cast<int64_t>(numbers() % static_cast<uint64_t>(maxId)) + 1),
                     &value);
    }
  }
  return static_cast<double>(reads) / seconds(Clock::now() - start);
}

struct Rate {
  double perSecond = 0;
  double hitRate = 0;
};

// Composes lyrics of random seeds through `texts`, each written as JSON, for
// `limit` seconds.
Rate compose(vesk::Vesk* df, kelo::LyricTexts* texts, kelo::LyricCache* cache, double limit,
             uint64_t seed) {
  std::mt19937_64 seeds(seed);
  const kelo::LyricCache::Stats before =
      cache != nullptr ? cache->stats() : kelo::LyricCache::Stats{};
  const Clock::time_point start = Clock::now();
  int64_t lyrics = 0;
  std::string body;
  while (seconds(Clock::now() - start) < limit) {
    for (int i = 0; i < 16; ++i, ++lyrics) {
      auto lyric = kelo::NewLyric(df, static_cast<int64_t>(seeds() >> 1), texts);
      body.clear();
      lyric->AppendJSON(&body);
      if (body.empty()) std::abort();
    }
  }
  Rate rate;
  rate.perSecond = static_cast<double>(lyrics) / seconds(Clock::now() - start);
  if (cache != nullptr) {
    const kelo::LyricCache::Stats after = cache->stats();
    const double hits = static_cast<double>(after.hits - before.hits);
    const double misses = static_cast<double>(after.misses - before.misses);
    rate.hitRate = hits / (hits + misses);
  }
  return rate;
}

void row(int64_t songs, const char* budget, const char* policy, const Rate& rate, double reference,
         double rssMB, const kelo::LyricCache::Stats* s) {
  std::printf("%8lld  %-22s %-7s %10.0f %8.1fx", static_cast<long long>(songs), budget, policy,
              rate.perSecond, rate.perSecond / reference);
  if (s == nullptr) {
    std::printf("  %8s %9.0f %9s %10s\n", "-", rssMB, "-", "-");
    return;
  }
  std::printf("  %7.1f%% %9.0f %9.1f %10.0f\n", 100 * rate.hitRate, rssMB,
              static_cast<double>(s->bytes) / (1 << 20),
              static_cast<double>(s->bytes) / static_cast<double>(std::max<size_t>(s->entries, 1)));
}

// The cache's bytes per song that yields text against the bound it must keep:
// 1.3 x the song's usable line bytes and titles' bytes, plus 16 B per line.
void printBound(const kelo::LyricCache& cache, int64_t maxId) {
  size_t songs = 0, usable = 0, lines = 0, held = 0;
  for (int64_t n = 0; n <= maxId; ++n) {
    bool kept = false;
    std::shared_ptr<const kelo::SongTexts> texts = cache.Peek(n, &kept).Texts();
    if (texts == nullptr) continue;
    ++songs;
    held += texts->Bytes();
    for (size_t t = 0; t < texts->TextCount(); ++t) {
      usable += texts->Title(t).size();
      for (uint32_t l = 0; l < texts->LineCount(t); ++l) usable += texts->Line(t, l).size();
      lines += texts->LineCount(t);
    }
  }
  if (songs == 0) return;
  const double all = static_cast<double>(cache.stats().bytes) / static_cast<double>(songs);
  const double bound = (1.3 * static_cast<double>(usable) + 16 * static_cast<double>(lines)) /
                       static_cast<double>(songs);
  std::printf(
      "%8s  per song with text (%zu): %.0f B held (%.0f B with the table), bound %.0f B "
      "(usable %.0f B, %.1f lines)\n",
      "", songs, static_cast<double>(held) / static_cast<double>(songs), all, bound,
      static_cast<double>(usable) / static_cast<double>(songs),
      static_cast<double>(lines) / static_cast<double>(songs));
}

void run(int64_t songs, double limit) {
  std::unique_ptr<vesk::KVS> kvs;
  const bool smallPages = songs >= 100000;
  if (vesk::Error err = kelo::bench::OpenCachedArchive(songs, &kvs, smallPages)) {
    std::fprintf(stderr, "cannot open the benchmark archive: %s\n", err.Text().c_str());
    std::exit(1);
  }
  vesk::Vesk df(std::move(kvs));
  int64_t maxId = 0;
  if (vesk::Error err = df.GetLocalMaxId(&maxId)) std::exit(1);
  kelo::ArchiveLyricTexts archive(&df);

  size_t wholeBytes = 0;
  Rate uncached;
  {
    kelo::LyricCache whole(&archive, size_t{1} << 40, maxId + 1);
    const Clock::time_point start = Clock::now();
    whole.WarmUp(0, maxId);
    const double warm = seconds(Clock::now() - start);
    printBound(whole, maxId);
    // Measured once the warm-up has read the whole archive, so that the
    // reference does not pay for a cold disk either.
    uncached = compose(&df, &archive, nullptr, limit, 1);
    row(songs, "none", "-", uncached, uncached.perSecond, residentMB(), nullptr);
    std::printf("%8s  store reads/s: song record %.0f, one lyric record %.0f\n", "",
                storeReads(df.db(), maxId, limit / 3, vesk::internal::SongKey),
                storeReads(df.db(), maxId, limit / 3,
                           [](int64_t n) { return vesk::internal::LyricKey(n, 0); }));
    const Rate rate = compose(&df, &whole, &whole, limit, 2);
    const double rss = residentMB();
    const kelo::LyricCache::Stats s = whole.stats();
    wholeBytes = s.bytes;
    row(songs, "above (whole archive)", "clock", rate, uncached.perSecond, rss, &s);
    std::printf("%8s  warm-up of %lld songs: %.1f s\n", "", static_cast<long long>(maxId + 1),
                warm);
  }
  {
    kelo::LyricCache half(&archive, wholeBytes / 2, maxId + 1);
    std::vector<int64_t> order(static_cast<size_t>(maxId) + 1);
    for (size_t n = 0; n < order.size(); ++n) order[n] = static_cast<int64_t>(n);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
    for (int64_t n : order) half.Prepared(n);
    const Rate rate = compose(&df, &half, &half, limit, 4);
    const kelo::LyricCache::Stats s = half.stats();
    row(songs, "below (half)", "clock", rate, uncached.perSecond, residentMB(), &s);
    std::printf("%8s  outlines held: %zu, misses read through one: %llu of %llu\n", "", s.outlines,
                static_cast<unsigned long long>(s.outlineReads),
                static_cast<unsigned long long>(s.misses));
    // What a cache holds, keeps or refuses never changes a lyric: the
    // measured seeds compose as the archive itself composes them.
    std::mt19937_64 seeds(4);
    for (int i = 0; i < 2000; ++i) {
      const auto seed = static_cast<int64_t>(seeds() >> 1);
      if (kelo::NewLyric(&df, seed, &half)->JSON() != kelo::NewLyric(&df, seed, &archive)->JSON()) {
        std::fprintf(stderr, "seed %lld composes otherwise through the half cache\n",
                     static_cast<long long>(seed));
        std::exit(1);
      }
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoll(argv[i], nullptr, 10));
  if (std::getenv("KELO_BENCH_SONGS") != nullptr) sizes = {kelo::bench::SongCount(60)};
  if (sizes.empty()) sizes = {2000, 20000, 100000};
  const char* limitText = std::getenv("KELO_SCALE_SECONDS");
  const double limit = limitText != nullptr ? std::strtod(limitText, nullptr) : 3;

  std::printf("%8s  %-22s %-7s %10s %9s  %8s %9s %9s %10s\n", "songs", "budget", "evicts",
              "lyrics/s", "x none", "hits", "RSS MB", "cache MB", "B/song");
  for (int64_t songs : sizes) run(songs, limit);
  return 0;
}
