// GetSong against the raw store read it is built on, over one archive of
// realistic song records (30 KB page, 10 entries). Composition decodes one
// song record per try, so decoding must cost little beside the read itself.
//
// Prints the ratio GetSong / raw Get of CPU time at the end (target: at most
// 1.3); CPU time keeps the figure steady on a machine busy with other work.
//
// Then the read the composer makes (SongRead::WithoutPage) of a song with a
// 1 KB page against one with a 1 MB page: time and heap per read. The large
// page should cost only the reading of its bytes, with no fresh allocation of
// the record or the page per read.
//
// Last, the heap of decoding an 8 MB record of 8M one-byte entries, against
// the record plus the decoded song, and msgpack's object tree of that record
// as the reference of what a tree-building decoder adds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <msgpack.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "bench/run_summary.h"
#include "store/leveldb_adapter.h"
#include "tests/support/temp_dir.h"
#include "vesk/internal/record_codec.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

// Heap accounting: every allocation of the process goes through these, LevelDB's
// blocks and buffers included. (GCC takes the free() inside a replacement
// operator delete for a mismatch.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace heap {
std::atomic<size_t> live{0}, peak{0}, allocated{0};
}  // namespace heap

void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const size_t usable = malloc_usable_size(p);
  const size_t now = heap::live.fetch_add(usable, std::memory_order_relaxed) + usable;
  heap::allocated.fetch_add(usable, std::memory_order_relaxed);
  size_t high = heap::peak.load(std::memory_order_relaxed);
  while (now > high && !heap::peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  heap::live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

// $KELO_BENCH_SONGS shrinks the archive for smoke runs.
const int kSongs =
    std::getenv("KELO_BENCH_SONGS") ? std::atoi(std::getenv("KELO_BENCH_SONGS")) : 500;
constexpr size_t kPageBytes = 30 * 1024;

std::string japanesePage(int n, size_t pageBytes = kPageBytes) {
  static const char* const kWords[] = {"夜空", "の", "星",   "を", "数えて", "風", "が",   "歌う",
                                       "君",   "と", "遠い", "海", "へ",     "花", "咲く", "道"};
  std::string page = "<html><head><title>赤とんぼ - 歌詞 " + std::to_string(n) +
                     "</title></head><body><div id=\"contents_outline\">";
  unsigned state = static_cast<unsigned>(n) * 2654435761u;
  while (page.size() < pageBytes) {
    page += "<b>";
    for (int w = 0; w < 4; w++) page += kWords[(state = state * 1103515245u + 12345u) >> 28];
    page += "</b><div class=\"lyric_contents\">";
    for (int line = 0; line < 20 && page.size() < pageBytes; line++) {
      for (int w = 0; w < 8; w++) page += kWords[(state = state * 1103515245u + 12345u) >> 28];
      page += "<br>\n";
    }
    page += "</div>";
  }
  return page + "</div></body></html>";
}

// Song numbers past the realistic ones, with a page of these sizes.
constexpr int kSmallPageSong = 1000001, kLargePageSong = 1000002;
constexpr size_t kSmallPageBytes = 1 << 10, kLargePageBytes = 1 << 20;

struct Archive {
  Archive() {
    std::unique_ptr<vesk::KVS> kvs;
    if (kelo::OpenLevelDB(dir.Sub("kelo.db"), true, &kvs)) std::abort();
    vesk = std::make_unique<vesk::Vesk>(std::move(kvs));
    for (int n = 1; n <= kSongs; n++) add(n, japanesePage(n));
    add(kSmallPageSong, japanesePage(1, kSmallPageBytes));
    add(kLargePageSong, japanesePage(2, kLargePageBytes));
    // Opened again, the store reads every record from its tables, as the
    // service does, and none from the write buffer.
    if (vesk->Close()) std::abort();
    std::unique_ptr<vesk::KVS> reopened;
    if (kelo::OpenLevelDB(dir.Sub("kelo.db"), false, &reopened)) std::abort();
    vesk = std::make_unique<vesk::Vesk>(std::move(reopened));
  }

  void add(int n, std::string page) {
    vesk::Song song(n, vesk.get());
    song.HTML = std::move(page);
    song.Received = 1380000000 + n;
    song.Entries.emplace();
    for (int e = 0; e < 10; e++) {
      auto entry = std::make_unique<vesk::SongEntry>();
      entry->Title = "タイトル " + std::to_string(e);
      entry->HasLyric = e % 3 != 2;
      if (entry->HasLyric) entry->AttachLyric(std::make_shared<vesk::SongLyric>("歌\n詞"));
      song.Entries->push_back(std::move(entry));
    }
    if (song.UpdateSong()) std::abort();
  }
  testing_support::TempDir dir;
  std::unique_ptr<vesk::Vesk> vesk;
};

Archive& archive() {
  static Archive* a = new Archive;
  return *a;
}

void BM_RawGet(benchmark::State& state) {
  vesk::KVS* db = archive().vesk->db();
  int n = 0;
  std::string value;
  for (auto _ : state) {
    if (db->Get("no" + std::to_string(n % kSongs + 1), &value)) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(value.data());
    n++;
  }
}
BENCHMARK(BM_RawGet);

void BM_GetSong(benchmark::State& state) {
  vesk::Vesk* v = archive().vesk.get();
  int n = 0;
  std::unique_ptr<vesk::Song> song;
  for (auto _ : state) {
    if (v->GetSong(n % kSongs + 1, &song)) state.SkipWithError("GetSong failed");
    benchmark::DoNotOptimize(song.get());
    n++;
  }
}
BENCHMARK(BM_GetSong);

// One song read over and over, as a composition's tries do, with the heap it
// takes: the highest heap above the loop's start, and the bytes allocated per
// read.
void readOneSong(benchmark::State& state, int n, vesk::SongRead read) {
  vesk::Vesk* v = archive().vesk.get();
  std::unique_ptr<vesk::Song> song;
  if (v->GetSong(n, &song, read)) state.SkipWithError("GetSong failed");  // warms the caches
  song.reset();
  const size_t base = heap::live.load();
  heap::peak.store(base);
  const size_t allocatedBefore = heap::allocated.load();
  for (auto _ : state) {
    if (v->GetSong(n, &song, read)) state.SkipWithError("GetSong failed");
    benchmark::DoNotOptimize(song.get());
  }
  song.reset();
  state.counters["peak_heap_B"] = static_cast<double>(heap::peak.load() - base);
  state.counters["alloc_B_per_read"] =
      benchmark::Counter(static_cast<double>(heap::allocated.load() - allocatedBefore),
                         benchmark::Counter::kAvgIterations);
}

void BM_GetSong1KBPageWithoutPage(benchmark::State& state) {
  readOneSong(state, kSmallPageSong, vesk::SongRead::WithoutPage);
}
BENCHMARK(BM_GetSong1KBPageWithoutPage);

void BM_GetSong1MBPageWithoutPage(benchmark::State& state) {
  readOneSong(state, kLargePageSong, vesk::SongRead::WithoutPage);
}
BENCHMARK(BM_GetSong1MBPageWithoutPage);

// What the page would cost: the whole record read with its page.
void BM_GetSong1MBPageWithPage(benchmark::State& state) {
  readOneSong(state, kLargePageSong, vesk::SongRead::WithPage);
}
BENCHMARK(BM_GetSong1MBPageWithPage);

// Reading the 1 MB record's bytes alone, into a string kept across reads.
void BM_RawGet1MBPage(benchmark::State& state) {
  vesk::KVS* db = archive().vesk->db();
  std::string value;
  const std::string key = "no" + std::to_string(kLargePageSong);
  for (auto _ : state) {
    if (db->Get(key, &value)) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(value.data());
  }
}
BENCHMARK(BM_RawGet1MBPage);

// Decoding a hostile record: 8 MB of entries, each one byte (an empty map,
// or nil). The heap at the decoder's peak, against the record's bytes plus
// what the decoded song itself holds, shows what decoding adds on top.
std::string longEntryList(char item) {
  const size_t count = std::getenv("KELO_BENCH_SONGS") ? 1 << 16 : 8 << 20;
  std::string record =
      "\x83\xa7"
      "Entries\xdd";
  for (int shift = 24; shift >= 0; shift -= 8) record.push_back(char((count >> shift) & 0xff));
  record.append(count, item);
  record += "\xa4HTML\xc0\xa8Received";
  record.push_back('\0');
  return record;
}

void decodeLongEntryList(benchmark::State& state, char item) {
  const std::string record = longEntryList(item);
  double peak = 0, result = 0;
  for (auto _ : state) {
    const size_t base = heap::live.load();
    heap::peak.store(base);
    auto song = std::make_unique<vesk::Song>(1, nullptr);
    if (vesk::internal::DecodeSong(record, song.get())) state.SkipWithError("decode failed");
    peak = double(heap::peak.load() - base);
    result = double(heap::live.load() - base);
  }
  state.counters["record_B"] = double(record.size());
  state.counters["result_B"] = result;
  state.counters["peak_B"] = peak;
  state.counters["peak/(record+result)"] = peak / (double(record.size()) + result);
}

void BM_Decode8MEmptyEntries(benchmark::State& state) { decodeLongEntryList(state, '\x80'); }
BENCHMARK(BM_Decode8MEmptyEntries)->Unit(benchmark::kMillisecond);

void BM_Decode8MNilEntries(benchmark::State& state) { decodeLongEntryList(state, '\xc0'); }
BENCHMARK(BM_Decode8MNilEntries)->Unit(benchmark::kMillisecond);

// The reference: the generic object tree of the same record alone, before
// any record is filled from it, as a decoder built on it pays first. msgpack
// takes its tree's memory from malloc, past the accounting above, so this
// asks glibc's malloc for the bytes in use while the tree is held.
size_t mallocInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_ObjectTree8MEmptyEntries(benchmark::State& state) {
  const std::string record = longEntryList('\x80');
  double held = 0;
  for (auto _ : state) {
    const size_t base = mallocInUse();
    msgpack::object_handle tree = msgpack::unpack(record.data(), record.size());
    benchmark::DoNotOptimize(tree.get());
    held = double(mallocInUse() - base);
  }
  state.counters["record_B"] = double(record.size());
  state.counters["tree_B"] = held;
}
BENCHMARK(BM_ObjectTree8MEmptyEntries)->Unit(benchmark::kMillisecond);

void summarize(const kelo::bench::Runs& runs) {
  auto cpu = [&runs](const char* name) {
    auto run = runs.find(name);
    return run == runs.end() ? -1.0 : run->second.GetAdjustedCPUTime();
  };
  auto counter = [&runs](const char* name, const char* which) {
    auto run = runs.find(name);
    return run == runs.end() ? -1.0 : double(run->second.counters.at(which));
  };
  const double raw = cpu("BM_RawGet"), song = cpu("BM_GetSong");
  if (raw > 0 && song > 0) {
    std::printf("GetSong / raw Get = %.3f CPU time (target <= 1.3)\n", song / raw);
  }
  if (runs.count("BM_Decode8MEmptyEntries") && runs.count("BM_ObjectTree8MEmptyEntries")) {
    std::printf(
        "8 MB record of 1-byte entries: decoding peaks at %.2f x (record + decoded song); "
        "msgpack's "
        "object tree alone holds %.1f x the record\n",
        counter("BM_Decode8MEmptyEntries", "peak/(record+result)"),
        counter("BM_ObjectTree8MEmptyEntries", "tree_B") /
            counter("BM_ObjectTree8MEmptyEntries", "record_B"));
  }
  const double small = cpu("BM_GetSong1KBPageWithoutPage"),
               large = cpu("BM_GetSong1MBPageWithoutPage"),
               withPage = cpu("BM_GetSong1MBPageWithPage"), bytes = cpu("BM_RawGet1MBPage");
  if (small <= 0 || large <= 0 || withPage <= 0 || bytes <= 0) return;
  std::printf(
      "page-free read, 1 MB page / 1 KB page = %.1f CPU time; (1 MB - 1 KB) / reading the 1 MB "
      "record's bytes = %.2f (target <= 1.3); with the page / without = %.2f\n",
      large / small, (large - small) / bytes, withPage / large);
  std::printf(
      "heap per page-free read: 1 KB page %.0f B allocated, %.0f B peak; 1 MB page %.0f B "
      "allocated, %.0f B peak; with the 1 MB page %.0f B allocated\n",
      counter("BM_GetSong1KBPageWithoutPage", "alloc_B_per_read"),
      counter("BM_GetSong1KBPageWithoutPage", "peak_heap_B"),
      counter("BM_GetSong1MBPageWithoutPage", "alloc_B_per_read"),
      counter("BM_GetSong1MBPageWithoutPage", "peak_heap_B"),
      counter("BM_GetSong1MBPageWithPage", "alloc_B_per_read"));
}

}  // namespace

int main(int argc, char** argv) {
  archive();
  return kelo::bench::RunWithSummary(argc, argv, summarize);
}
