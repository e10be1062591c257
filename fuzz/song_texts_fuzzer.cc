// Feeds arbitrary songs to the block that a song's candidate texts are kept
// in (SongTexts::Make) and to the composition drawn over such blocks. The
// input is
//
//   songs byte, seed (8 bytes), then song 0xfe song ..., each song its texts
//   0xff text ..., each text a title 0xfd the lyric's body
//
// Besides not crashing (offsets that overrun the block, a bit read past its
// plain bits), these must hold:
// - a block is made exactly when there are texts, with the song's number
//   and its texts in order: each title as given, each body's usable lines
//   (between line feeds, trimmed, none empty) as TrimWhiteSpace makes them,
//   and each plain bit as IsJSONPlain says;
// - composing a seed over texts read afresh and over texts kept prepared
//   gives the same lyric; each line of it is a usable line of the song and
//   text it names, or a blank or fallback line; and its JSON document is
//   that of the lines it holds;
// - the songs stored give through a small read cache, which draws the songs
//   it does not keep from their outlines, the lyric they give uncached.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/lyric/lyric.h"
#include "server/lyric/lyric_cache.h"
#include "server/lyric/lyric_texts.h"
#include "server/lyric/song_texts.h"
#include "tests/support/fixture_archive.h"
#include "tests/support/memory_kvs.h"
#include "text/json_string.h"
#include "text/utf8.h"
#include "vesk/internal/keys.h"
#include "vesk/internal/record_codec.h"
#include "vesk/vesk.h"

namespace {

using kelo::LyricText;
using kelo::SongTexts;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string_view> split(std::string_view in, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = in.find(separator);
    parts.push_back(in.substr(0, at));
    if (at == std::string_view::npos) return parts;
    in.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> usableLines(std::string_view body) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split(body, '\n')) {
    line = kelo::TrimWhiteSpace(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

void checkBlock(int64_t n, const std::vector<LyricText>& texts) {
  const std::shared_ptr<const SongTexts> block = SongTexts::Make(n, texts);
  check((block == nullptr) == texts.empty());
  if (block == nullptr) return;
  check(block->No() == n && block->TextCount() == texts.size());
  size_t bytes = 0;
  for (size_t t = 0; t < texts.size(); ++t) {
    check(block->Title(t) == texts[t].Title);
    check(block->TitleIsJSONPlain(t) == kelo::IsJSONPlain(texts[t].Title));
    const std::vector<std::string_view> lines = usableLines(texts[t].Text->Body);
    check(block->LineCount(t) == lines.size());
    for (uint32_t i = 0; i < lines.size(); ++i) {
      check(block->Line(t, i) == lines[i]);
      check(block->LineIsJSONPlain(t, i) == kelo::IsJSONPlain(lines[i]));
      block->Prefetch(t, i);
      bytes += lines[i].size();
    }
    bytes += texts[t].Title.size();
  }
  check(block->Bytes() >= bytes);
}

// The songs of the input, read afresh on every pick, or kept prepared.
class Songs : public kelo::LyricTexts {
 public:
  Songs(const std::map<int64_t, std::vector<LyricText>>* songs, bool keeps)
      : songs_(songs), keeps_(keeps) {}
  void Read(int64_t n, std::vector<LyricText>* texts) override {
    auto it = songs_->find(n);
    if (it == songs_->end()) {
      texts->clear();
    } else {
      *texts = it->second;
    }
  }
  bool KeepsPrepared() const override { return keeps_; }

 private:
  const std::map<int64_t, std::vector<LyricText>>* songs_;
  bool keeps_;
};

// The document the lyric's lines make, written a line at a time.
std::string expectedJSON(const kelo::Lyric& lyric) {
  std::string out = "{\"MaxId\":" + std::to_string(lyric.MaxId) +
                    ",\"Seed\":" + std::to_string(lyric.Seed) + ",\"Body\":[";
  for (size_t i = 0; i < lyric.Body.size(); ++i) {
    if (i != 0) out += ',';
    const kelo::LyricLine& line = lyric.Body[i];
    if (line.IsBlank()) {
      out += "null";
      continue;
    }
    out += "{\"Source\":";
    if (auto source = line.Source()) {
      out += "{\"No\":" + std::to_string(source->No) + ",\"Title\":";
      kelo::AppendJSONString(source->Title, &out);
      out += '}';
    } else {
      out += "null";
    }
    out += ",\"Body\":";
    kelo::AppendJSONString(line.Body(), &out);
    out += '}';
  }
  return out + "]}";
}

void checkLyric(const kelo::Lyric& lyric, const std::map<int64_t, std::vector<LyricText>>& songs) {
  for (const kelo::LyricLine& line : lyric.Body) {
    if (line.IsBlank()) continue;
    if (line.IsFallback()) {
      check(line.Body() == kelo::kFallbackLine && !line.Source());
      continue;
    }
    const auto source = line.Source();
    check(source.has_value());
    auto it = songs.find(source->No);
    check(it != songs.end());
    bool found = false;
    for (const LyricText& text : it->second) {
      if (text.Title != source->Title) continue;
      for (std::string_view usable : usableLines(text.Text->Body)) found |= usable == line.Body();
    }
    check(found);
  }
  check(lyric.JSON() == expectedJSON(lyric));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const int64_t maxId = data[0] % 9;  // 0 is refused
  int64_t seed = 0;
  std::memcpy(&seed, data + 1, sizeof seed);
  std::map<int64_t, std::vector<LyricText>> songs;
  const std::string_view in(reinterpret_cast<const char*>(data) + 9, size - 9);
  int64_t n = 0;
  for (std::string_view song : split(in, '\xfe')) {
    std::vector<LyricText> texts;
    if (!song.empty()) {
      for (std::string_view text : split(song, '\xff')) {
        const size_t mark = text.find('\xfd');
        const std::string_view title = text.substr(0, mark);
        const std::string_view body =
            mark == std::string_view::npos ? std::string_view() : text.substr(mark + 1);
        texts.push_back(
            {std::make_shared<const vesk::SongLyric>(std::string(body)), std::string(title)});
      }
    }
    checkBlock(n, texts);
    if (!texts.empty()) songs[n] = std::move(texts);
    ++n;
  }

  auto kvs = std::make_unique<testing_support::MemoryKVS>();
  std::string record;
  check(!vesk::internal::EncodeInt(maxId, &record));
  check(!kvs->Set(vesk::internal::kLocalMaxIdKey, record));
  vesk::Vesk df(std::move(kvs));
  Songs read(&songs, false), kept(&songs, true);
  if (maxId == 0) {
    bool refused = false;
    try {
      kelo::NewLyric(&df, seed, &read);
    } catch (const kelo::LyricError& e) {
      refused = std::string_view(e.what()) == kelo::kInvalidLocalMaxId;
    }
    check(refused);
    return 0;
  }
  const std::unique_ptr<kelo::Lyric> fresh = kelo::NewLyric(&df, seed, &read);
  const std::unique_ptr<kelo::Lyric> prepared = kelo::NewLyric(&df, seed, &kept);
  check(fresh->MaxId == maxId && fresh->Seed == seed);
  check(fresh->JSON() == prepared->JSON() && fresh->String() == prepared->String());
  checkLyric(*fresh, songs);
  checkLyric(*prepared, songs);

  // The same songs stored, composed through a cache too small to keep the
  // larger ones, which it then draws from their outlines: twice, the second
  // time from what the first left, each as the archive composes it.
  auto store = std::make_unique<testing_support::MemoryKVS>();
  check(!store->Set(vesk::internal::kLocalMaxIdKey, record));
  for (const auto& [number, texts] : songs) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const LyricText& text : texts) entries.emplace_back(text.Title, text.Text->Body);
    testing_support::writeSong(store.get(), number, entries);
  }
  vesk::Vesk archiveDf(std::move(store));
  kelo::ArchiveLyricTexts archive(&archiveDf);
  kelo::LyricCache part(&archive, 4096, maxId + 1);
  const std::string want = kelo::NewLyric(&archiveDf, seed, &archive)->JSON();
  check(kelo::NewLyric(&archiveDf, seed, &part)->JSON() == want);
  check(kelo::NewLyric(&archiveDf, seed, &part)->JSON() == want);
  check(part.stats().bytes <= 4096);
  return 0;
}
