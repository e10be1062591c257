// Realistic archives for benchmarks, written through UpdateSong into a real
// LevelDB store and cached between runs.
//
// An archive of n songs holds song numbers 1 to n with "local-max-id" n.
// About 2% of the numbers are gaps with no record, about 4% are unusable
// songs (a nothing-found page, entries without lyrics, or lyric records that
// are missing), and the rest are song-list pages of 10-60 KB of Japanese-
// looking HTML with 1-15 entries, most of them with a lyric of 10-60 lines.
// The contents depend only on n: the generator draws from a fixed seed.
#ifndef BENCH_ARCHIVE_FIXTURE_H_
#define BENCH_ARCHIVE_FIXTURE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "vesk/error.h"
#include "vesk/kvs.h"

namespace kelo::bench {

// The number of songs a benchmark archive holds: $KELO_BENCH_SONGS when set
// to a positive number (smoke runs use a small one), otherwise `fallback`.
int64_t SongCount(int64_t fallback);

// Writes the archive of `songs` songs into the LevelDB store `kvs`; with
// `smallPages`, pages of 1-2 KB, so that large archives fit the disk (the
// same mix of songs and texts, drawn differently). Returns the first write
// error.
vesk::Error WriteArchive(vesk::KVS* kvs, int64_t songs, bool smallPages = false);

// The directory of the cached archive of `songs` songs, under
// $KELO_BENCH_CACHE or the build's own cache directory. Built on first use
// (into a temporary directory that is renamed into place once complete, so an
// interrupted build is never reused) and reused by later runs.
vesk::Error CachedArchive(int64_t songs, std::string* dir, bool smallPages = false);

// Opens the cached archive of `songs` songs, building it first if needed.
vesk::Error OpenCachedArchive(int64_t songs, std::unique_ptr<vesk::KVS>* kvs,
                              bool smallPages = false);

// The cached archive of `songs` songs as the benchmarks that compose over it
// open it: with pages of 1-2 KB from 100,000 songs on, as the scale bench
// writes it, so that the largest archives fit the disk (the lyric texts are
// of the same kind). A benchmark has nothing to measure without it: on
// failure, prints why and ends the process with status 1.
std::unique_ptr<vesk::KVS> OpenBenchArchiveOrExit(int64_t songs);

}  // namespace kelo::bench

#endif  // BENCH_ARCHIVE_FIXTURE_H_
