// Recording the local maximum after a one-number fetch: the full scan, which
// decodes and parses every stored page, against the remembering scan, which
// parses only records whose bytes changed since the last one. Over copies of
// the benchmark archives of 5,000 songs and 100,000 songs (small pages); other
// counts as arguments, or $KELO_BENCH_SONGS alone for a smoke run.
//
// Per archive: the full scan (the reference), a first remembering scan (no
// memo yet: it parses everything and writes the memo), then one song stored
// again as a fetch stores it and a remembering scan after it. Prints the
// times, the pages parsed, the ratio to the full scan and whether the three
// maxima are equal; exits 1 when they are not.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/archive_fixture.h"
#include "store/leveldb_adapter.h"
#include "tests/support/temp_dir.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool run(int64_t songs) {
  const bool small = songs > 20000;
  std::string cached;
  if (vesk::Error err = kelo::bench::CachedArchive(songs, &cached, small)) {
    std::fprintf(stderr, "archive of %lld songs: %s\n", static_cast<long long>(songs),
                 err.Text().c_str());
    return false;
  }
  // A copy: the scans write the maximum and the memo.
  testing_support::TempDir dir;
  const std::string db = dir.Sub("kelo.db");
  std::filesystem::copy(cached, db, std::filesystem::copy_options::recursive);
  std::unique_ptr<vesk::KVS> kvs;
  if (vesk::Error err = kelo::OpenLevelDB(db, false, &kvs)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return false;
  }
  vesk::Vesk archive(std::move(kvs));

  int64_t fullMax = 0, firstMax = 0, afterMax = 0, firstParsed = 0, afterParsed = 0;
  auto start = Clock::now();
  bool ok = !archive.UpdateLocalMaxId() && !archive.GetLocalMaxId(&fullMax);
  const double full = secondsSince(start);

  start = Clock::now();
  ok =
      ok && !archive.UpdateLocalMaxIdRemembering(&firstParsed) && !archive.GetLocalMaxId(&firstMax);
  const double first = secondsSince(start);

  // One number fetched again: its record rewritten with a new fetch time.
  std::unique_ptr<vesk::Song> song;
  ok = ok && !archive.GetSong(songs / 2, &song);
  if (song) {
    song->Received += 1;
    ok = ok && !song->UpdateSong();
  }
  start = Clock::now();
  ok =
      ok && !archive.UpdateLocalMaxIdRemembering(&afterParsed) && !archive.GetLocalMaxId(&afterMax);
  const double after = secondsSince(start);
  if (!ok) {
    std::fprintf(stderr, "a scan failed on %lld songs\n", static_cast<long long>(songs));
    return false;
  }
  const bool same = fullMax == firstMax && firstMax == afterMax;
  std::printf(
      "%8lld songs  full scan %7.3f s (max %lld)  first remembering %7.3f s (%lld parsed, "
      "%.2fx)  after one fetch %7.3f s (%lld parsed, %.1fx faster)  same max: %s\n",
      static_cast<long long>(songs), full, static_cast<long long>(fullMax), first,
      static_cast<long long>(firstParsed), first / full, after, static_cast<long long>(afterParsed),
      full / after, same ? "yes" : "NO");
  if (vesk::Error err = archive.Close()) {
    std::fprintf(stderr, "close: %s\n", err.Text().c_str());
    return false;
  }
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoll(argv[i]));
  if (counts.empty()) {
    const char* env = std::getenv("KELO_BENCH_SONGS");
    if (env != nullptr && std::atoll(env) > 0) {
      counts.push_back(std::atoll(env));
    } else {
      counts = {5000, 100000};
    }
  }
  bool ok = true;
  for (int64_t songs : counts) ok = run(songs) && ok;
  return ok ? 0 : 1;
}
