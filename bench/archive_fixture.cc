#include "bench/archive_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include <leveldb/db.h>

#include "server/lyric/random.h"
#include "store/leveldb_adapter.h"
#include "vesk/internal/keys.h"
#include "vesk/internal/record_codec.h"
#include "vesk/song.h"

#ifndef KELO_BENCH_CACHE_DIR
#define KELO_BENCH_CACHE_DIR "bench-cache"
#endif

namespace kelo::bench {
namespace {

// Bump when the generated contents change, so stale caches are not reused.
constexpr int kArchiveVersion = 2;
constexpr uint64_t kArchiveSeed = 20130924;

constexpr std::string_view kKana[] = {
    "あ", "い", "う", "え", "お", "か", "き", "く", "け", "こ", "さ", "し", "す", "せ",
    "そ", "た", "ち", "つ", "て", "と", "な", "に", "ぬ", "ね", "の", "は", "ひ", "ふ",
    "へ", "ほ", "ま", "み", "む", "め", "も", "や", "ゆ", "よ", "ら", "り", "る", "れ",
    "ろ", "わ", "を", "ん", "が", "ぎ", "ぐ", "ご", "ざ", "じ", "だ", "で", "ど", "ば",
    "ア", "イ", "カ", "キ", "サ", "タ", "ナ", "ハ", "マ", "ラ", "ン", "ー",
};
constexpr std::string_view kKanji[] = {
    "夜", "空", "星", "風", "歌", "君", "僕", "海", "花", "道", "夢", "心", "涙",   "光",
    "朝", "雨", "声", "手", "春", "夏", "秋", "冬", "街", "窓", "愛", "恋", "明日", "今日",
};

class Generator {
 public:
  Generator() : rng_(static_cast<int64_t>(kArchiveSeed)) {}

  uint64_t Below(uint64_t n) { return rng_.Below(n); }
  uint64_t Between(uint64_t lo, uint64_t hi) { return lo + rng_.Below(hi - lo + 1); }

  // A run of `chars` kana and kanji, now and then split by a space.
  std::string Phrase(uint64_t chars) {
    std::string out;
    for (uint64_t i = 0; i < chars; ++i) {
      if (i > 0 && Below(9) == 0) out += Below(2) == 0 ? "\xE3\x80\x80" : " ";
      if (Below(3) == 0) {
        out += kKanji[Below(std::size(kKanji))];
      } else {
        out += kKana[Below(std::size(kKana))];
      }
    }
    return out;
  }

  // A lyric of `lines` lines in stanzas of 3 to 6, separated by empty lines;
  // a few lines carry a carriage return or surrounding space.
  std::string Lyric(uint64_t lines) {
    std::string out;
    uint64_t stanza = Between(3, 6);
    for (uint64_t i = 0; i < lines; ++i) {
      if (i > 0 && i % stanza == 0) out += "\n";
      if (Below(20) == 0) out += "\xE3\x80\x80";
      out += Phrase(Between(4, 18));
      if (Below(15) == 0) out += "\r";
      out += "\n";
    }
    return out;
  }

 private:
  Random rng_;
};

std::string escapeBreaks(const std::string& lyric) {
  std::string out;
  for (char c : lyric) {
    if (c == '\n') {
      out += "<br>\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A page of the remote site shaped as the archive tool stores it, padded to
// `bytes` with site chrome.
std::string page(Generator* gen, int64_t n, const vesk::Song::EntryList* entries, uint64_t bytes) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"UTF-8\">"
      "<title>赤とんぼ 歌詞検索 - no:" +
      std::to_string(n) +
      "</title><link rel=\"stylesheet\" href=\"/css/main.css\"></head>\n<body><div "
      "id=\"header\"><h1>赤とんぼ</h1><ul class=\"menu\"><li><a href=\"/\">トップ</a></li>"
      "<li><a href=\"/ranking.php\">ランキング</a></li></ul></div>\n";
  if (entries == nullptr) {
    html += "<div id=\"result\"><p>何も見つからないお（ ＾ω＾）</p></div>\n";
  } else {
    html += "<div id=\"contents_outline\">\n";
    for (const auto& entry : *entries) {
      html += "<b>" + entry->Title + "</b>\n";
      if (entry->AttachedLyric()) {
        html += "<div class=\"lyric_contents\">" + escapeBreaks(entry->AttachedLyric()->Body) +
                "</div>\n";
      }
    }
    html += "</div>\n";
  }
  html += "<div id=\"side\"><h2>新着</h2><ul>\n";
  while (html.size() + 40 < bytes) {
    html += "<li><a href=\"songlist.php?key=no%3A" + std::to_string(gen->Between(1, 99999)) +
            "\">" + gen->Phrase(gen->Between(3, 12)) + "</a></li>\n";
  }
  return html + "</ul></div></body></html>\n";
}

// The size of a page: 10-60 KB, or 1-2 KB for an archive of small pages.
uint64_t pageBytes(Generator* gen, bool smallPages) {
  return smallPages ? gen->Between(1, 2) * 1024 : gen->Between(10, 60) * 1024;
}

vesk::Error writeSong(Generator* gen, vesk::KVS* kvs, int64_t n, bool smallPages) {
  // What the song is: 2% gaps, 4% unusable, the rest ordinary.
  const uint64_t kind = gen->Below(100);
  if (kind < 2) return {};
  vesk::Song song(n, nullptr);
  song.Received = 1380000000 + n * 17;
  song.Entries.emplace();
  const bool unusable = kind < 6;
  bool dropLyrics = false;
  if (unusable && kind == 2) {
    // A nothing-found page: stored with an empty entry list.
    song.HTML = page(gen, n, nullptr, pageBytes(gen, smallPages));
    return song.UpdateSong2(kvs);
  }
  const uint64_t count = gen->Between(1, 15);
  for (uint64_t e = 0; e < count; ++e) {
    auto entry = std::make_unique<vesk::SongEntry>();
    entry->Title = gen->Phrase(gen->Between(2, 10));
    entry->HasLyric = unusable ? kind == 3 : gen->Below(10) != 0;
    if (entry->HasLyric) {
      entry->AttachLyric(std::make_shared<vesk::SongLyric>(gen->Lyric(gen->Between(10, 60))));
    }
    song.Entries->push_back(std::move(entry));
  }
  // kind 3: entries claim lyrics whose records are then lost; kind 4 and 5:
  // no entry has a lyric.
  dropLyrics = unusable && kind == 3;
  song.HTML = page(gen, n, &*song.Entries, pageBytes(gen, smallPages));
  if (vesk::Error err = song.UpdateSong2(kvs)) return err;
  if (dropLyrics) {
    for (uint64_t e = 0; e < count; ++e) {
      if (vesk::Error err = kvs->Delete(vesk::internal::LyricKey(n, static_cast<int64_t>(e)))) {
        return err;
      }
    }
  }
  return {};
}

std::string cacheRoot() {
  const char* env = std::getenv("KELO_BENCH_CACHE");
  return env != nullptr && *env != '\0' ? env : KELO_BENCH_CACHE_DIR;
}

}  // namespace

int64_t SongCount(int64_t fallback) {
  const char* env = std::getenv("KELO_BENCH_SONGS");
  if (env == nullptr) return fallback;
  char* end = nullptr;
  const long long n = std::strtoll(env, &end, 10);
  return end != env && *end == '\0' && n > 0 ? n : fallback;
}

vesk::Error WriteArchive(vesk::KVS* kvs, int64_t songs, bool smallPages) {
  Generator gen;
  for (int64_t n = 1; n <= songs; ++n) {
    if (vesk::Error err = writeSong(&gen, kvs, n, smallPages)) return err;
  }
  // The maximum is recorded directly: the scan that finds it is not what is
  // measured, and the archive's last number may be a gap.
  std::string value;
  if (vesk::Error err = vesk::internal::EncodeInt(songs, &value)) return err;
  return kvs->Set(vesk::internal::kLocalMaxIdKey, value);
}

vesk::Error CachedArchive(int64_t songs, std::string* dir, bool smallPages) {
  namespace fs = std::filesystem;
  const fs::path root = cacheRoot();
  const fs::path final = root / ("archive-v" + std::to_string(kArchiveVersion) + "-" +
                                 std::to_string(songs) + (smallPages ? "-small" : ""));
  *dir = final.string();
  std::error_code ec;
  if (fs::is_directory(final, ec)) return {};

  fs::create_directories(root, ec);
  if (ec) return vesk::Error::New("cannot create " + root.string() + ": " + ec.message());
  const fs::path building = final.string() + ".building-" + std::to_string(getpid());
  fs::remove_all(building, ec);
  {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    leveldb::Status status = leveldb::DB::Open(options, building.string(), &db);
    if (!status.ok()) return vesk::Error::New(status.ToString());
    LevelDBAdapter kvs{std::unique_ptr<leveldb::DB>(db)};
    vesk::Error err = WriteArchive(&kvs, songs, smallPages);
    // A long-lived archive is compacted; without this the first runs would
    // measure LevelDB compacting in the background.
    if (!err) db->CompactRange(nullptr, nullptr);
    if (vesk::Error closed = kvs.Close(); !err) err = closed;
    if (err) return err;
  }
  fs::rename(building, final, ec);
  // Another run may have finished the same archive first; either copy serves.
  if (ec && !fs::is_directory(final)) {
    return vesk::Error::New("cannot move archive into place: " + ec.message());
  }
  fs::remove_all(building, ec);
  return {};
}

vesk::Error OpenCachedArchive(int64_t songs, std::unique_ptr<vesk::KVS>* kvs, bool smallPages) {
  std::string dir;
  if (vesk::Error err = CachedArchive(songs, &dir, smallPages)) return err;
  return OpenLevelDB(dir, false, kvs);
}

std::unique_ptr<vesk::KVS> OpenBenchArchiveOrExit(int64_t songs) {
  std::unique_ptr<vesk::KVS> kvs;
  if (vesk::Error err = OpenCachedArchive(songs, &kvs, songs >= 100000)) {
    std::fprintf(stderr, "cannot open the benchmark archive: %s\n", err.Text().c_str());
    std::exit(1);
  }
  return kvs;
}

}  // namespace kelo::bench
