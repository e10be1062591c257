// GetSong against the raw store read it is built on, over one archive of
// realistic song records (30 KB page, 10 entries). Composition decodes one
// song record per try, so decoding must cost little beside the read itself.
//
// Prints the ratio GetSong / raw Get of CPU time at the end (target: at most
// 1.3); CPU time keeps the figure steady on a machine busy with other work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/run_summary.h"
#include "store/leveldb_adapter.h"
#include "tests/support/temp_dir.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace {

// $KELO_BENCH_SONGS shrinks the archive for smoke runs.
const int kSongs =
    std::getenv("KELO_BENCH_SONGS") ? std::atoi(std::getenv("KELO_BENCH_SONGS")) : 500;
constexpr size_t kPageBytes = 30 * 1024;

std::string japanesePage(int n) {
  static const char* const kWords[] = {"夜空", "の", "星",   "を", "数えて", "風", "が",   "歌う",
                                       "君",   "と", "遠い", "海", "へ",     "花", "咲く", "道"};
  std::string page = "<html><head><title>赤とんぼ - 歌詞 " + std::to_string(n) +
                     "</title></head><body><div id=\"contents_outline\">";
  unsigned state = static_cast<unsigned>(n) * 2654435761u;
  while (page.size() < kPageBytes) {
    page += "<b>";
    for (int w = 0; w < 4; w++) page += kWords[(state = state * 1103515245u + 12345u) >> 28];
    page += "</b><div class=\"lyric_contents\">";
    for (int line = 0; line < 20 && page.size() < kPageBytes; line++) {
      for (int w = 0; w < 8; w++) page += kWords[(state = state * 1103515245u + 12345u) >> 28];
      page += "<br>\n";
    }
    page += "</div>";
  }
  return page + "</div></body></html>";
}

struct Archive {
  Archive() {
    std::unique_ptr<vesk::KVS> kvs;
    if (kelo::OpenLevelDB(dir.Sub("kelo.db"), true, &kvs)) std::abort();
    vesk = std::make_unique<vesk::Vesk>(std::move(kvs));
    for (int n = 1; n <= kSongs; n++) {
      vesk::Song song(n, vesk.get());
      song.HTML = japanesePage(n);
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

void summarize(const kelo::bench::Runs& runs) {
  auto raw = runs.find("BM_RawGet"), song = runs.find("BM_GetSong");
  if (raw == runs.end() || song == runs.end()) return;
  std::printf("GetSong / raw Get = %.3f CPU time (target <= 1.3)\n",
              song->second.GetAdjustedCPUTime() / raw->second.GetAdjustedCPUTime());
}

}  // namespace

int main(int argc, char** argv) {
  archive();
  return kelo::bench::RunWithSummary(argc, argv, summarize);
}
