#include "server/lyric/theme_index.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "text/theme_text.h"
#include "text/utf8.h"

namespace kelo {
namespace {

constexpr uint32_t kBlock = 64;

void putVarint(uint32_t v, std::vector<uint8_t>* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

uint32_t getVarint(const uint8_t** p) {
  uint32_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *(*p)++;
    v |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

// The distinct characters of valid UTF-8 `s`, U+0020 left out, sorted.
void distinctRunes(std::string_view s, std::vector<char32_t>* out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += DecodeRune(s.substr(i), &r);
    if (r != ' ') out->push_back(r);
  }
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
}

}  // namespace

// Walks one posting list in order, or skips ahead to a number.
class ThemeIndex::Cursor {
 public:
  Cursor(const ThemeIndex* index, uint32_t posting)
      : index_(index), p_(&index->postings_[posting]) {
    load(0);
  }
  bool done() const { return pos_ >= p_->count; }
  uint32_t size() const { return p_->count; }
  uint32_t value() const { return value_; }
  void next() {
    ++pos_;
    if (done()) return;
    if (pos_ % kBlock == 0) {
      load(pos_ / kBlock);
    } else {
      value_ += getVarint(&at_);
    }
  }
  // Moves to the first number >= `line`.
  void seek(uint32_t line) {
    if (done() || value_ >= line) return;
    const Skip* skips = index_->skips_.data() + p_->skips;
    const uint32_t blocks = (p_->count + kBlock - 1) / kBlock;
    uint32_t block = pos_ / kBlock;
    if (block + 1 < blocks && skips[block + 1].first <= line) {
      // The last block that starts at or below `line`.
      const Skip* s = std::upper_bound(skips + block + 1, skips + blocks, line,
                                       [](uint32_t v, const Skip& k) { return v < k.first; });
      load(static_cast<uint32_t>(s - skips) - 1);
    }
    while (!done() && value_ < line) next();
  }

 private:
  void load(uint32_t block) {
    pos_ = block * kBlock;
    if (done()) return;
    const Skip& s = index_->skips_[p_->skips + block];
    value_ = s.first;
    at_ = index_->bytes_.data() + p_->bytes + s.offset;
  }

  const ThemeIndex* index_;
  const PostingData* p_;
  uint32_t pos_ = 0;
  uint32_t value_ = 0;
  const uint8_t* at_ = nullptr;
};

uint32_t ThemeLines::operator[](size_t i) const {
  if (plain_ != nullptr) return (*plain_)[i];
  const ThemeIndex::PostingData& p = index_->postings_[posting_];
  const ThemeIndex::Skip& s = index_->skips_[p.skips + i / kBlock];
  uint32_t v = s.first;
  const uint8_t* at = index_->bytes_.data() + p.bytes + s.offset;
  for (size_t k = i % kBlock; k > 0; --k) v += getVarint(&at);
  return v;
}

size_t ThemeLines::LowerBound(uint32_t line) const {
  if (plain_ != nullptr) {
    return static_cast<size_t>(std::lower_bound(plain_->begin(), plain_->end(), line) -
                               plain_->begin());
  }
  if (size_ == 0) return 0;
  const ThemeIndex::PostingData& p = index_->postings_[posting_];
  const ThemeIndex::Skip* skips = index_->skips_.data() + p.skips;
  const size_t blocks = (size_ + kBlock - 1) / kBlock;
  const ThemeIndex::Skip* s =
      std::upper_bound(skips, skips + blocks, line,
                       [](uint32_t v, const ThemeIndex::Skip& k) { return v < k.first; });
  if (s == skips) return 0;
  --s;
  size_t pos = static_cast<size_t>(s - skips) * kBlock;
  uint32_t v = s->first;
  const uint8_t* at = index_->bytes_.data() + p.bytes + s->offset;
  while (v < line) {
    if (++pos == size_ || pos % kBlock == 0) return pos;
    v += getVarint(&at);
  }
  return pos;
}

ThemeIndex::~ThemeIndex() = default;

std::unique_ptr<ThemeIndex> ThemeIndex::Build(const LyricCache& cache, int64_t last) {
  std::unique_ptr<ThemeIndex> index(new ThemeIndex);
  struct Owners {
    std::shared_ptr<const void> whole;
    std::vector<std::shared_ptr<const SongTexts>> songs;
  };
  auto owners = std::make_shared<Owners>();
  owners->whole = cache.KeepAlive();

  struct Builder {
    std::vector<uint8_t> bytes;
    std::vector<Skip> skips;
    uint32_t last = 0;
    uint32_t count = 0;
  };
  std::vector<Builder> builders;
  std::vector<char32_t> order;  // builders' characters
  // Most characters are in the Basic Multilingual Plane: a flat table finds
  // their builders; the rest go through a map.
  std::vector<uint32_t> bmp(0x10000, std::numeric_limits<uint32_t>::max());
  std::unordered_map<char32_t, uint32_t> astral;
  auto builderOf = [&](char32_t c) -> Builder& {
    uint32_t* slot = nullptr;
    if (c < 0x10000) {
      slot = &bmp[c];
    } else {
      auto [it, fresh] = astral.try_emplace(c, std::numeric_limits<uint32_t>::max());
      slot = &it->second;
    }
    if (*slot == std::numeric_limits<uint32_t>::max()) {
      *slot = static_cast<uint32_t>(builders.size());
      builders.emplace_back();
      order.push_back(c);
    }
    return builders[*slot];
  };

  std::string folded;
  std::vector<char32_t> runes;
  uint64_t next = 0;
  for (int64_t n = 0; n <= last; ++n) {
    bool held = false;
    PickedSong pick = cache.Peek(n, &held);
    if (!held || pick.Texts() == nullptr) continue;
    const SongTexts* song = pick.Texts().get();
    uint64_t lines = 0;
    for (size_t t = 0; t < song->TextCount(); ++t) lines += song->LineCount(t);
    if (lines == 0) continue;
    // Line numbers are 32 bits wide; an archive past them is indexed as far
    // as they reach.
    if (next + lines >= std::numeric_limits<uint32_t>::max()) break;
    if (pick.Texts().use_count() != 0) owners->songs.push_back(pick.Texts());
    index->songs_.push_back(song);
    index->songFirst_.push_back(static_cast<uint32_t>(next));
    for (size_t t = 0; t < song->TextCount(); ++t) {
      for (uint32_t l = 0; l < song->LineCount(t); ++l, ++next) {
        FoldForTheme(song->Line(t, l), &folded);
        distinctRunes(folded, &runes);
        const auto id = static_cast<uint32_t>(next);
        for (char32_t c : runes) {
          Builder& b = builderOf(c);
          if (b.count % kBlock == 0) {
            b.skips.push_back({id, static_cast<uint32_t>(b.bytes.size())});
          } else {
            putVarint(id - b.last, &b.bytes);
          }
          b.last = id;
          ++b.count;
        }
      }
    }
  }
  index->songFirst_.push_back(static_cast<uint32_t>(next));

  size_t byteCount = 0, skipCount = 0;
  for (const Builder& b : builders) {
    byteCount += b.bytes.size();
    skipCount += b.skips.size();
  }
  index->bytes_.reserve(byteCount);
  index->skips_.reserve(skipCount);
  index->postings_.reserve(builders.size());
  index->postingOf_.reserve(builders.size());
  for (size_t i = 0; i < builders.size(); ++i) {
    Builder& b = builders[i];
    index->postingOf_.emplace(order[i], static_cast<uint32_t>(index->postings_.size()));
    index->postings_.push_back(
        {index->bytes_.size(), static_cast<uint32_t>(index->skips_.size()), b.count});
    index->bytes_.insert(index->bytes_.end(), b.bytes.begin(), b.bytes.end());
    index->skips_.insert(index->skips_.end(), b.skips.begin(), b.skips.end());
    index->postingCount_ += b.count;
    b = Builder();
  }
  index->ownerBytes_ = owners->songs.capacity() * sizeof(owners->songs[0]);
  index->keepAlive_ = std::move(owners);
  return index;
}

ThemeLines ThemeIndex::posting(char32_t c) const {
  ThemeLines lines;
  lines.index_ = this;
  auto it = postingOf_.find(c);
  if (it == postingOf_.end()) return lines;
  lines.posting_ = it->second;
  lines.size_ = postings_[it->second].count;
  return lines;
}

ThemeLine ThemeIndex::Locate(uint32_t n) const {
  const size_t s =
      static_cast<size_t>(std::upper_bound(songFirst_.begin(), songFirst_.end() - 1, n) -
                          songFirst_.begin()) -
      1;
  ThemeLine where;
  where.song = songs_[s];
  uint32_t first = songFirst_[s];
  for (uint32_t t = 0;; ++t) {
    const uint32_t count = where.song->LineCount(t);
    if (n - first < count) {
      where.text = t;
      where.line = n - first;
      where.textFirst = first;
      return where;
    }
    first += count;
  }
}

bool ThemeIndex::lineHolds(uint32_t n, std::string_view folded, std::string* scratch) const {
  const ThemeLine where = Locate(n);
  FoldForTheme(where.song->Line(where.text, where.line), scratch);
  return scratch->find(folded) != std::string::npos;
}

std::vector<uint32_t> ThemeIndex::Scan(std::string_view folded) const {
  std::vector<uint32_t> out;
  std::string scratch;
  uint32_t n = 0;
  for (const SongTexts* song : songs_) {
    for (size_t t = 0; t < song->TextCount(); ++t) {
      for (uint32_t l = 0; l < song->LineCount(t); ++l, ++n) {
        FoldForTheme(song->Line(t, l), &scratch);
        if (scratch.find(folded) != std::string::npos) out.push_back(n);
      }
    }
  }
  return out;
}

std::vector<uint32_t> ThemeIndex::intersectAndVerify(std::string_view folded) const {
  std::vector<char32_t> runes;
  distinctRunes(folded, &runes);
  // A theme of spaces only has no posting to narrow the lines by.
  if (runes.empty()) return Scan(folded);
  std::vector<Cursor> cursors;
  for (char32_t c : runes) {
    auto it = postingOf_.find(c);
    if (it == postingOf_.end()) return {};
    cursors.emplace_back(this, it->second);
  }
  std::sort(cursors.begin(), cursors.end(),
            [](const Cursor& a, const Cursor& b) { return a.size() < b.size(); });
  std::vector<uint32_t> out;
  std::string scratch;
  Cursor& lead = cursors[0];
  while (!lead.done()) {
    uint32_t candidate = lead.value();
    bool all = true;
    for (size_t i = 1; i < cursors.size(); ++i) {
      cursors[i].seek(candidate);
      if (cursors[i].done()) return out;
      if (cursors[i].value() != candidate) {
        all = false;
        candidate = cursors[i].value();
        break;
      }
    }
    if (all) {
      if (lineHolds(candidate, folded, &scratch)) out.push_back(candidate);
      lead.next();
    } else {
      lead.seek(candidate);
    }
  }
  return out;
}

bool ThemeIndex::FindKnown(std::string_view folded, ThemeLines* lines) const {
  if (folded.empty()) {
    *lines = ThemeLines();
    return true;
  }
  char32_t r;
  if (DecodeRune(folded, &r) == folded.size() && r != ' ') {
    *lines = posting(r);
    return true;
  }
  base::MutexLock lock(&mu_);
  auto it = recentOf_.find(folded);
  if (it == recentOf_.end()) return false;
  recent_.splice(recent_.begin(), recent_, it->second);
  *lines = ThemeLines();
  lines->index_ = this;
  lines->plain_ = it->second->second;
  lines->size_ = lines->plain_->size();
  return true;
}

ThemeLines ThemeIndex::Find(std::string_view folded) const {
  ThemeLines lines;
  if (FindKnown(folded, &lines)) return lines;
  auto found = std::make_shared<const std::vector<uint32_t>>(intersectAndVerify(folded));
  lines.index_ = this;
  lines.plain_ = found;
  lines.size_ = found->size();
  base::MutexLock lock(&mu_);
  if (recentOf_.count(folded) != 0) return lines;
  const size_t bytes = found->size() * sizeof(uint32_t) + folded.size();
  recent_.emplace_front(std::string(folded), found);
  recentOf_.emplace(recent_.front().first, recent_.begin());
  recentBytes_ += bytes;
  while (recent_.size() > 1 && (recent_.size() > kRecentThemes || recentBytes_ > kRecentBytes)) {
    const auto& back = recent_.back();
    recentBytes_ -= back.second->size() * sizeof(uint32_t) + back.first.size();
    recentOf_.erase(back.first);
    recent_.pop_back();
  }
  return lines;
}

ThemeIndex::Stats ThemeIndex::stats() const {
  Stats s;
  s.lines = songFirst_.empty() ? 0 : songFirst_.back();
  s.songs = songs_.size();
  s.characters = postings_.size();
  s.postings = postingCount_;
  s.bytes = bytes_.capacity() + skips_.capacity() * sizeof(Skip) +
            postings_.capacity() * sizeof(PostingData) + postingOf_.bucket_count() * sizeof(void*) +
            postingOf_.size() * (sizeof(void*) + 2 * sizeof(uint64_t)) +
            songs_.capacity() * sizeof(void*) + songFirst_.capacity() * sizeof(uint32_t);
  s.bytes += ownerBytes_;
  base::MutexLock lock(&mu_);
  s.recentThemes = recent_.size();
  s.bytes += recentBytes_;
  return s;
}

}  // namespace kelo
