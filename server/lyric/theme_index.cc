#include "server/lyric/theme_index.h"

#include <endian.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include "text/theme_text.h"
#include "text/utf8.h"

namespace kelo {
namespace {

constexpr uint32_t kBlock = 128;

// Pairs: two characters next to each other in a line's folded form, U+0020
// on neither side. Each sets the bit its hash chooses of its line's
// signature of kSignatureBits bits, and some also have lists (below). One
// bit a pair: a long line's signature is half full, and a second bit would
// fill it further than it rules lines out.
uint64_t pairKey(char32_t a, char32_t b) { return uint64_t{a} << 21 | b; }
uint64_t pairHash(uint64_t key) {
  const uint64_t h = key * 0x9E3779B97F4A7C15u;
  return h ^ h >> 29;
}
constexpr uint32_t kSignatureBits = 24;
uint32_t signatureBits(uint64_t hash) { return uint32_t{1} << ((hash >> 32) % kSignatureBits); }
// Line `line`'s signature in `sigs`: three bytes a line, little-endian, the
// array padded by a byte so that four can be read.
uint32_t signatureOf(const uint8_t* sigs, uint32_t line) {
  uint32_t v;
  std::memcpy(&v, sigs + size_t{3} * line, sizeof v);
  return le32toh(v) & 0xFFFFFF;
}
void setSignature(uint8_t* sigs, uint32_t line, uint32_t sig) {
  uint8_t* at = sigs + size_t{3} * line;
  at[0] = static_cast<uint8_t>(sig);
  at[1] = static_cast<uint8_t>(sig >> 8);
  at[2] = static_cast<uint8_t>(sig >> 16);
}

// Which pairs may get lists: those held by at least 1/kDenseShare of the
// lines of every kSampleStride-th indexed song, and by kDenseAtLeast of
// them, at most kMaxDensePairs. Such a list costs few bits a line (its gaps
// are short) and spares the checks of every line that holds the pair,
// which a signature bit cannot tell apart.
constexpr size_t kSampleStride = 16;
constexpr uint64_t kDenseShare = 512;
constexpr uint32_t kDenseAtLeast = 8;
constexpr size_t kMaxDensePairs = 256;
// The share of the cache's bytes the index keeps within, as far as the
// dense pairs' lists go: they are left out, the sparsest first, past it,
// except those held by 1/kAlwaysShare of the lines or more, which cost
// little (at most 1/64 of the lines' postings of characters, at far fewer
// bits each) and spare the most checks.
constexpr size_t kCacheShare = 4;
constexpr uint64_t kAlwaysShare = 64;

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

// Reads Rice codes (see theme_index.h) from `words` at bit `pos`.
class RiceReader {
 public:
  RiceReader(const uint64_t* words, uint64_t pos, uint32_t k) : words_(words), pos_(pos), k_(k) {}
  // The next gap (at least 1).
  __attribute__((always_inline)) uint32_t Next() {
    // Most codes fit in the 57 bits one unaligned load gives.
    uint64_t v = peek57();
    if (v != 0) {
      const auto zeros = static_cast<uint32_t>(__builtin_ctzll(v));
      if (zeros + 1 + k_ <= 57) {
        const uint32_t r = static_cast<uint32_t>(v >> zeros >> 1) & ((uint32_t{1} << k_) - 1);
        pos_ += zeros + 1 + k_;
        return ((zeros << k_) | r) + 1;
      }
    }
    return nextLong();
  }

 private:
  // Next for a code past the 57 bits: a long gap, seldom met.
  __attribute__((noinline)) uint32_t nextLong() {
    uint64_t v = peek();
    uint32_t q = 0;
    while (v == 0) {  // a quotient of 64 or more
      q += 64;
      pos_ += 64;
      v = peek();
    }
    const auto zeros = static_cast<uint32_t>(__builtin_ctzll(v));
    q += zeros;
    pos_ += zeros + 1;
    uint32_t r = 0;
    if (k_ != 0) {
      r = static_cast<uint32_t>(peek() & ((uint64_t{1} << k_) - 1));
      pos_ += k_;
    }
    return ((q << k_) | r) + 1;
  }

  // The 64 bits from pos_ on; the words end in padding, so the next word is
  // always there.
  uint64_t peek() const {
    const uint64_t* w = words_ + (pos_ >> 6);
    const unsigned shift = pos_ & 63;
    return shift == 0 ? w[0] : (w[0] >> shift) | (w[1] << (64 - shift));
  }

  // At least the 57 bits from pos_ on, the higher ones zero: the words are
  // little-endian, so their bytes are the bits in order.
  uint64_t peek57() const {
    static_assert(std::endian::native == std::endian::little);
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(words_) + (pos_ >> 3), sizeof v);
    return v >> (pos_ & 7);
  }

  const uint64_t* words_;
  uint64_t pos_;
  uint32_t k_;
};

// Appends bits to a vector of words, least significant first.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint64_t>* words) : words_(words) {}
  uint64_t Position() const { return pos_; }
  // The low `n` (< 64) bits of `v`.
  void Put(uint64_t v, unsigned n) {
    if (n == 0) return;
    const unsigned shift = pos_ & 63;
    if (shift == 0) words_->push_back(0);
    words_->back() |= v << shift;
    if (shift + n > 64) words_->push_back(v >> (64 - shift));
    pos_ += n;
  }
  void PutRice(uint32_t gap, uint32_t k) {
    const uint32_t value = gap - 1;
    for (uint32_t q = value >> k; q > 0;) {
      const unsigned run = q < 63 ? q : 63;
      Put(0, run);
      q -= run;
    }
    Put(1, 1);
    if (k != 0) Put(value & ((uint64_t{1} << k) - 1), k);
  }

 private:
  std::vector<uint64_t>* words_;
  uint64_t pos_ = 0;
};

// The Rice parameter of `gaps` gaps that span `span`: the largest k with
// 2^k at most their mean.
uint32_t riceParameter(uint64_t span, uint64_t gaps) {
  if (gaps == 0) return 0;
  const uint64_t mean = span / gaps;
  return mean <= 1 ? 0 : static_cast<uint32_t>(63 - __builtin_clzll(mean));
}

// Whether `hay` holds `needle` (of 1 byte or more), for the short lines
// checked here: a search that starts with a word compare.
bool holds(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  if (needle.size() < 4) return hay.find(needle) != std::string_view::npos;
  uint32_t head;
  std::memcpy(&head, needle.data(), sizeof head);
  const char* const last = hay.data() + (hay.size() - needle.size());
  for (const char* p = hay.data(); p <= last; ++p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    if (w == head && std::memcmp(p + 4, needle.data() + 4, needle.size() - 4) == 0) return true;
  }
  return false;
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
      value_ += reader_.Next();
    }
  }
  // Moves to the first number >= `line`.
  void seek(uint32_t line) {
    if (done() || value_ >= line) return;
    const Skip* skips = index_->skips_.data() + p_->skips;
    const uint32_t blocks = (p_->count + kBlock - 1) / kBlock;
    uint32_t block = pos_ / kBlock;
    if (block + 1 < blocks && skips[block + 1].first <= line) {
      // The last block that starts at or below `line`, galloping from here:
      // an intersection's seeks mostly land a block or two ahead.
      uint32_t lo = block + 1, step = 1;
      while (lo + step < blocks && skips[lo + step].first <= line) {
        lo += step;
        step *= 2;
      }
      const Skip* s = std::upper_bound(skips + lo + 1, skips + std::min(lo + step, blocks), line,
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
    reader_ = RiceReader(index_->words_.data(), p_->bit + s.offset, p_->k);
  }

  const ThemeIndex* index_;
  const PostingData* p_;
  uint32_t pos_ = 0;
  uint32_t value_ = 0;
  RiceReader reader_{nullptr, 0, 0};
};

// A longer theme's lines, coded as a posting list is.
struct ThemeLines::Coded {
  std::vector<uint64_t> words;  // then two zero words
  std::vector<ThemeIndex::Skip> skips;
};

uint32_t ThemeLines::operator[](size_t i) const {
  if (plain_ != nullptr) return (*plain_)[i];
  const auto& s = static_cast<const ThemeIndex::Skip*>(skips_)[i / kBlock];
  uint32_t v = s.first;
  RiceReader codes(words_, bit_ + s.offset, k_);
  for (size_t k = i % kBlock; k > 0; --k) v += codes.Next();
  return v;
}

size_t ThemeLines::LowerBound(uint32_t line) const {
  if (plain_ != nullptr) {
    return static_cast<size_t>(std::lower_bound(plain_->begin(), plain_->end(), line) -
                               plain_->begin());
  }
  if (size_ == 0) return 0;
  const auto* skips = static_cast<const ThemeIndex::Skip*>(skips_);
  const size_t blocks = (size_ + kBlock - 1) / kBlock;
  const ThemeIndex::Skip* s =
      std::upper_bound(skips, skips + blocks, line,
                       [](uint32_t v, const ThemeIndex::Skip& k) { return v < k.first; });
  if (s == skips) return 0;
  --s;
  size_t pos = static_cast<size_t>(s - skips) * kBlock;
  uint32_t v = s->first;
  RiceReader codes(words_, bit_ + s->offset, k_);
  while (v < line) {
    if (++pos == size_ || pos % kBlock == 0) return pos;
    v += codes.Next();
  }
  return pos;
}

ThemeIndex::~ThemeIndex() = default;

namespace {

// One list's numbers over a range of lines, as the build collects them:
// the first, the last, how many, and the gaps after the first as LEB128
// varints.
struct Partial {
  std::vector<uint8_t> gaps;
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t count = 0;

  void Add(uint32_t id) {
    if (count == 0) {
      first = id;
    } else if (last == id) {
      return;  // met again in the same line: in the list already
    } else {
      putVarint(id - last, &gaps);
    }
    last = id;
    ++count;
  }
};

// The pairs whose lines are collected, in an open-addressed table of
// kPairSlots slots, at most a quarter of them used: asked for every pair of
// every line, it must cost less than a general map.
constexpr size_t kPairSlots = 4 * kMaxDensePairs;

struct DensePairs {
  static constexpr uint64_t kEmpty = ~uint64_t{0};  // no pair key: keys have 42 bits
  std::vector<uint64_t> slotKey = std::vector<uint64_t>(kPairSlots, kEmpty);
  std::vector<uint32_t> slotPlace = std::vector<uint32_t>(kPairSlots);
  std::vector<uint64_t> keys;  // by place

  void Insert(uint64_t key, uint64_t hash) {
    size_t i = slot(hash);
    while (slotKey[i] != kEmpty) i = (i + 1) % kPairSlots;
    slotKey[i] = key;
    slotPlace[i] = static_cast<uint32_t>(keys.size());
    keys.push_back(key);
  }
  // The pair's place, or -1.
  int64_t Find(uint64_t key, uint64_t hash) const {
    for (size_t i = slot(hash);; i = (i + 1) % kPairSlots) {
      if (slotKey[i] == key) return slotPlace[i];
      if (slotKey[i] == kEmpty) return -1;
    }
  }

 private:
  static size_t slot(uint64_t hash) { return static_cast<size_t>(hash >> 38) % kPairSlots; }
};

// The folded runes of a line, U+0020 kept (it breaks pairs).
void foldedRunes(std::string_view line, std::string* folded, std::vector<char32_t>* runes) {
  FoldForTheme(line, folded);
  runes->clear();
  for (size_t i = 0; i < folded->size();) {
    char32_t c;
    i += DecodeRune(std::string_view(*folded).substr(i), &c);
    runes->push_back(c);
  }
}

// The partial lists of the lines of songs [from, to) of `songs`, whose
// first line numbers are `first`: by character, (*chars)[i] holds
// (*partials)[i]; by dense pair, (*pairs)[j] that pair's; and each line's
// signature of its other pairs in `sigs`.
void collect(const std::vector<const SongTexts*>& songs, const std::vector<uint32_t>& first,
             size_t from, size_t to, const DensePairs& dense, std::vector<char32_t>* chars,
             std::vector<Partial>* partials, std::vector<Partial>* pairs, uint8_t* sigs) {
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // Most characters are in the Basic Multilingual Plane: a flat table finds
  // their lists; the rest go through a map.
  std::vector<uint32_t> bmp(0x10000, kNone);
  std::unordered_map<char32_t, uint32_t> astral;
  pairs->assign(dense.keys.size(), Partial());
  std::string folded;
  std::vector<char32_t> runes;
  for (size_t s = from; s < to; ++s) {
    const SongTexts* song = songs[s];
    uint32_t id = first[s];
    for (size_t t = 0; t < song->TextCount(); ++t) {
      for (uint32_t l = 0; l < song->LineCount(t); ++l, ++id) {
        foldedRunes(song->Line(t, l), &folded, &runes);
        uint32_t sig = 0;
        for (size_t i = 0; i < runes.size(); ++i) {
          const char32_t c = runes[i];
          if (c == ' ') continue;
          uint32_t* slot = c < 0x10000 ? &bmp[c] : &astral.try_emplace(c, kNone).first->second;
          if (*slot == kNone) {
            *slot = static_cast<uint32_t>(partials->size());
            partials->emplace_back();
            chars->push_back(c);
          }
          (*partials)[*slot].Add(id);
          if (i == 0 || runes[i - 1] == ' ') continue;
          const uint64_t key = pairKey(runes[i - 1], c);
          const uint64_t hash = pairHash(key);
          const int64_t place = dense.Find(key, hash);
          if (place >= 0) (*pairs)[static_cast<size_t>(place)].Add(id);
          sig |= signatureBits(hash);
        }
        setSignature(sigs, id, sig);
      }
    }
  }
}

// The pairs that get lists (see kDenseShare), densest first: the sample's
// songs among songs [bounds[j], bounds[j + 1]) counted on thread j.
DensePairs choosePairs(const std::vector<const SongTexts*>& songs,
                       const std::vector<size_t>& bounds) {
  const size_t threads = bounds.size() - 1;
  std::vector<std::unordered_map<uint64_t, uint32_t>> counts(threads);
  std::vector<uint64_t> sampled(threads);
  auto count = [&](size_t j) {
    std::vector<uint64_t> line;
    std::string folded;
    std::vector<char32_t> runes;
    for (size_t s = (bounds[j] + kSampleStride - 1) / kSampleStride * kSampleStride;
         s < bounds[j + 1]; s += kSampleStride) {
      const SongTexts* song = songs[s];
      for (size_t t = 0; t < song->TextCount(); ++t) {
        for (uint32_t l = 0; l < song->LineCount(t); ++l) {
          foldedRunes(song->Line(t, l), &folded, &runes);
          line.clear();
          for (size_t i = 1; i < runes.size(); ++i) {
            if (runes[i - 1] != ' ' && runes[i] != ' ') {
              line.push_back(pairKey(runes[i - 1], runes[i]));
            }
          }
          std::sort(line.begin(), line.end());
          line.erase(std::unique(line.begin(), line.end()), line.end());
          for (uint64_t key : line) ++counts[j][key];
          ++sampled[j];
        }
      }
    }
  };
  {
    std::vector<std::thread> workers;
    for (size_t j = 1; j < threads; ++j) workers.emplace_back(count, j);
    count(0);
    for (std::thread& w : workers) w.join();
  }
  std::unordered_map<uint64_t, uint32_t> seen = std::move(counts[0]);
  uint64_t lines = sampled[0];
  for (size_t j = 1; j < threads; ++j) {
    for (const auto& [key, n] : counts[j]) seen[key] += n;
    lines += sampled[j];
  }
  std::vector<std::pair<uint32_t, uint64_t>> dense;
  for (const auto& [key, count] : seen) {
    if (count >= kDenseAtLeast && uint64_t{count} * kDenseShare >= lines)
      dense.emplace_back(count, key);
  }
  std::sort(dense.begin(), dense.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  if (dense.size() > kMaxDensePairs) dense.resize(kMaxDensePairs);
  DensePairs out;
  for (const auto& [count, key] : dense) {
    out.Insert(key, pairHash(key));
  }
  return out;
}

}  // namespace

std::unique_ptr<ThemeIndex> ThemeIndex::Build(const LyricCache& cache, int64_t last,
                                              size_t threads) {
  std::unique_ptr<ThemeIndex> index(new ThemeIndex);
  struct Owners {
    std::shared_ptr<const void> whole;
    std::vector<std::shared_ptr<const SongTexts>> songs;
  };
  auto owners = std::make_shared<Owners>();
  owners->whole = cache.KeepAlive();

  // The songs held and their lines' first numbers.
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
    next += lines;
  }
  index->songFirst_.push_back(static_cast<uint32_t>(next));

  // Each thread folds the lines of a run of songs of about as many lines as
  // the others'; the lists of a character are then the runs' lists in order.
  threads = std::max<size_t>(1, std::min(threads, index->songs_.size()));
  std::vector<size_t> bounds{0};
  for (size_t j = 1; j < threads; ++j) {
    const uint64_t at = next * j / threads;
    bounds.push_back(static_cast<size_t>(
        std::lower_bound(index->songFirst_.begin() + static_cast<ptrdiff_t>(bounds.back()),
                         index->songFirst_.end() - 1, at) -
        index->songFirst_.begin()));
  }
  bounds.push_back(index->songs_.size());
  const DensePairs dense = choosePairs(index->songs_, bounds);
  index->sigs_.assign(3 * next + 1, 0);
  std::vector<std::vector<char32_t>> chars(threads);
  std::vector<std::vector<Partial>> partials(threads), pairs(threads);
  {
    // The calling thread takes the first run, so that a build on one thread
    // starts none.
    auto run = [&](size_t j) {
      collect(index->songs_, index->songFirst_, bounds[j], bounds[j + 1], dense, &chars[j],
              &partials[j], &pairs[j], index->sigs_.data());
    };
    std::vector<std::thread> workers;
    for (size_t j = 1; j < threads; ++j) workers.emplace_back(run, j);
    run(0);
    for (std::thread& w : workers) w.join();
  }

  // Every character in code point order, then every dense pair, with its
  // runs' lists (those that hold any line).
  constexpr uint64_t kPairMark = uint64_t{1} << 42;
  std::map<uint64_t, std::vector<Partial*>> runs;
  for (size_t j = 0; j < threads; ++j) {
    for (size_t i = 0; i < chars[j].size(); ++i) runs[chars[j][i]].push_back(&partials[j][i]);
    for (size_t place = 0; place < dense.keys.size(); ++place) {
      Partial* p = &pairs[j][place];
      if (p->count != 0) runs[kPairMark | dense.keys[place]].push_back(p);
    }
  }
  struct Encoded {
    uint64_t key = 0;
    std::vector<Partial*> runs;
    std::vector<uint64_t> words;
    std::vector<Skip> skips;
    uint32_t count = 0, k = 0;
  };
  std::vector<Encoded> lists;
  lists.reserve(runs.size());
  for (auto& [key, parts] : runs) lists.push_back({key, std::move(parts), {}, {}, 0, 0});

  // Each list is Rice-coded into words of its own, on the threads in turn.
  std::atomic<size_t> nextList{0};
  auto encode = [&] {
    for (size_t i; (i = nextList.fetch_add(1)) < lists.size();) {
      Encoded& e = lists[i];
      for (const Partial* p : e.runs) e.count += p->count;
      e.k = riceParameter(e.runs.back()->last - e.runs.front()->first, e.count - 1);
      BitWriter bits(&e.words);
      uint32_t n = 0, prev = 0;
      auto add = [&](uint32_t id) {
        if (n % kBlock == 0) {
          e.skips.push_back({id, static_cast<uint32_t>(bits.Position())});
        } else {
          bits.PutRice(id - prev, e.k);
        }
        prev = id;
        ++n;
      };
      for (Partial* p : e.runs) {
        uint32_t id = p->first;
        add(id);
        const uint8_t* at = p->gaps.data();
        for (uint32_t m = 1; m < p->count; ++m) add(id += getVarint(&at));
        *p = Partial();
      }
    }
  };
  {
    std::vector<std::thread> workers;
    for (size_t j = 1; j < threads; ++j) workers.emplace_back(encode);
    encode();
    for (std::thread& w : workers) w.join();
  }

  // The characters' lists, and the dense pairs' densest first as long as
  // the index stays within 1/kCacheShare of the cache's bytes (or they are
  // held by 1/kAlwaysShare of the lines); a pair left out is found by its
  // signature bit, as every other pair is.
  auto listBytes = [](const Encoded& e) {
    return (e.words.size() + e.skips.size()) * sizeof(uint64_t) + sizeof(PostingData) + 64;
  };
  size_t bytes = index->sigs_.size() + index->songs_.size() * 28;
  for (const Encoded& e : lists) {
    if ((e.key & kPairMark) == 0) bytes += listBytes(e);
  }
  std::vector<size_t> pairsByCount;
  for (size_t i = 0; i < lists.size(); ++i) {
    if ((lists[i].key & kPairMark) != 0) pairsByCount.push_back(i);
  }
  std::sort(pairsByCount.begin(), pairsByCount.end(), [&](size_t a, size_t b) {
    return lists[a].count != lists[b].count ? lists[a].count > lists[b].count
                                            : lists[a].key < lists[b].key;
  });
  const size_t budget = cache.stats().bytes / kCacheShare;
  for (size_t i : pairsByCount) {
    const bool dense = uint64_t{lists[i].count} * kAlwaysShare >= next;
    if (!dense && bytes + listBytes(lists[i]) > budget) {
      lists[i] = Encoded();  // left out
      continue;
    }
    bytes += listBytes(lists[i]);
  }
  lists.erase(
      std::remove_if(lists.begin(), lists.end(), [](const Encoded& e) { return e.count == 0; }),
      lists.end());

  // The lists back to back, each from a word of its own.
  size_t wordCount = 2, skipCount = 0;
  for (const Encoded& e : lists) {
    wordCount += e.words.size();
    skipCount += e.skips.size();
  }
  index->words_.reserve(wordCount);
  index->skips_.reserve(skipCount);
  index->postings_.reserve(lists.size());
  index->postingOf_.reserve(lists.size());
  for (Encoded& e : lists) {
    const auto at = static_cast<uint32_t>(index->postings_.size());
    if ((e.key & kPairMark) != 0) {
      index->pairOf_[e.key & ~kPairMark] = at;
    } else {
      index->postingOf_.emplace(static_cast<char32_t>(e.key), at);
    }
    index->postings_.push_back({uint64_t{index->words_.size()} * 64,
                                static_cast<uint32_t>(index->skips_.size()), e.count, e.k});
    index->words_.insert(index->words_.end(), e.words.begin(), e.words.end());
    index->skips_.insert(index->skips_.end(), e.skips.begin(), e.skips.end());
    ((e.key & kPairMark) != 0 ? index->pairPostingCount_ : index->postingCount_) += e.count;
    e = Encoded();
  }
  index->words_.push_back(0);
  index->words_.push_back(0);
  index->ownerBytes_ = owners->songs.capacity() * sizeof(owners->songs[0]);
  index->keepAlive_ = std::move(owners);
  return index;
}

ThemeLines ThemeIndex::posting(uint32_t list) const {
  ThemeLines lines;
  if (list == kNoPosting) return lines;
  const PostingData& p = postings_[list];
  lines.words_ = words_.data();
  lines.skips_ = skips_.data() + p.skips;
  lines.bit_ = p.bit;
  lines.k_ = p.k;
  lines.size_ = p.count;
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

void ThemeIndex::keepHolding(std::string_view folded, const uint32_t* candidates, size_t count,
                             size_t* song, std::string* scratch, std::vector<uint32_t>* out) const {
  // Each check reads a song's table of texts, its line ends and the line,
  // one after the other, from blocks all over the cache: each of those is
  // asked for across the whole batch first, so that their misses overlap.
  struct Place {
    const SongTexts* song;
    uint32_t text, line;
    std::string_view bytes;
  };
  Place places[kBatch];
  for (size_t i = 0; i < count; ++i) {
    // Candidates come in ascending order: the song moves forward only.
    while (songFirst_[*song + 1] <= candidates[i]) ++*song;
    places[i].song = songs_[*song];
    places[i].line = candidates[i] - songFirst_[*song];
    places[i].song->PrefetchTexts();
  }
  for (size_t i = 0; i < count; ++i) {
    Place& p = places[i];
    uint32_t text = 0;
    while (p.line >= p.song->LineCount(text)) p.line -= p.song->LineCount(text++);
    p.text = text;
    p.song->Prefetch(text, p.line);
  }
  for (size_t i = 0; i < count; ++i) {
    Place& p = places[i];
    p.bytes = p.song->Line(p.text, p.line);
    __builtin_prefetch(p.bytes.data());
    __builtin_prefetch(p.bytes.data() + p.bytes.size() - 1);
  }
  // Most candidates do not hold the theme, so each is folded and searched
  // once, rather than searched before folding first.
  for (size_t i = 0; i < count; ++i) {
    FoldForTheme(places[i].bytes, scratch);
    if (holds(*scratch, folded)) out->push_back(candidates[i]);
  }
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

namespace {

// Helper threads that first lookups of long themes may take at once, over
// the whole process: a lookup takes them only while they are free, and
// otherwise runs on its own thread alone.
std::atomic<int> freeHelpers{3};

}  // namespace

void ThemeIndex::verifyRange(std::string_view folded, const std::vector<uint32_t>& lists,
                             uint32_t mask, uint32_t from, uint32_t to,
                             std::vector<uint32_t>* out) const {
  std::vector<Cursor> cursors;
  cursors.reserve(lists.size());
  for (uint32_t p : lists) {
    cursors.emplace_back(this, p);
    cursors.back().seek(from);
  }
  std::string scratch;
  size_t song = static_cast<size_t>(
      std::upper_bound(songFirst_.begin(), songFirst_.end() - 1, from) - songFirst_.begin() - 1);
  const uint8_t* sigs = sigs_.data();
  uint32_t batch[kBatch];
  size_t inBatch = 0;
  Cursor& lead = cursors[0];
  while (!lead.done() && lead.value() < to) {
    uint32_t candidate = lead.value();
    // A line that lacks a bit of the theme's pairs lacks one of its pairs.
    if ((signatureOf(sigs, candidate) & mask) != mask) {
      lead.next();
      continue;
    }
    bool all = true, over = false;
    for (size_t i = 1; i < cursors.size(); ++i) {
      cursors[i].seek(candidate);
      if (cursors[i].done()) {
        over = true;
        break;
      }
      if (cursors[i].value() != candidate) {
        all = false;
        candidate = cursors[i].value();
        break;
      }
    }
    if (over) break;
    if (all) {
      batch[inBatch++] = candidate;
      if (inBatch == kBatch) {
        keepHolding(folded, batch, inBatch, &song, &scratch, out);
        inBatch = 0;
      }
      lead.next();
    } else {
      lead.seek(candidate);
    }
  }
  keepHolding(folded, batch, inBatch, &song, &scratch, out);
}

std::vector<uint32_t> ThemeIndex::intersectAndVerify(std::string_view folded) const {
  std::vector<char32_t> runes;
  for (size_t i = 0; i < folded.size();) {
    char32_t r;
    i += DecodeRune(folded.substr(i), &r);
    runes.push_back(r);
  }
  // The lists of the theme's characters and of its dense pairs, and the
  // signature bits of its other pairs.
  std::vector<uint32_t> lists;
  uint32_t mask = 0;
  for (size_t i = 0; i < runes.size(); ++i) {
    if (runes[i] == ' ') continue;
    auto it = postingOf_.find(runes[i]);
    if (it == postingOf_.end()) return {};
    lists.push_back(it->second);
    if (i == 0 || runes[i - 1] == ' ') continue;
    const uint64_t key = pairKey(runes[i - 1], runes[i]);
    mask |= signatureBits(pairHash(key));
    auto pair = pairOf_.find(key);
    if (pair != pairOf_.end()) lists.push_back(pair->second);
  }
  // A theme of spaces only has no posting to narrow the lines by.
  if (lists.empty()) return Scan(folded);
  std::sort(lists.begin(), lists.end(), [this](uint32_t a, uint32_t b) {
    return postings_[a].count != postings_[b].count ? postings_[a].count < postings_[b].count
                                                    : a < b;
  });
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  // Every candidate is checked on its text, so the lists only narrow the
  // candidates: a list much longer than the rarest costs more to walk than
  // the checks it saves (a code is a few nanoseconds, a check a fold and a
  // search), and is left out.
  const uint64_t lead = postings_[lists[0]].count;
  while (lists.size() > 1 && postings_[lists.back()].count > 8 * lead) lists.pop_back();

  // Runs of the lines split by the rarest list's blocks, checked on helper
  // threads while there are free ones: long lists only, where the threads'
  // start is small against the work.
  const uint64_t kPerRun = runLines_;
  const PostingData& p = postings_[lists[0]];
  int helpers = 0;
  if (lead >= 2 * kPerRun) {
    const int want = static_cast<int>(std::min<uint64_t>(lead / kPerRun - 1, 3));
    for (int have = freeHelpers.load(); have > 0;) {
      const int take = std::min(have, want);
      if (freeHelpers.compare_exchange_weak(have, have - take)) {
        helpers = take;
        break;
      }
    }
  }
  const size_t runs = static_cast<size_t>(helpers) + 1;
  const uint32_t blocks = (p.count + kBlock - 1) / kBlock;
  std::vector<uint32_t> bounds;
  for (size_t j = 0; j < runs; ++j) bounds.push_back(skips_[p.skips + blocks * j / runs].first);
  bounds[0] = 0;
  bounds.push_back(std::numeric_limits<uint32_t>::max());
  std::vector<std::vector<uint32_t>> found(runs);
  {
    std::vector<std::thread> workers;
    for (size_t j = 1; j < runs; ++j) {
      workers.emplace_back(
          [&, j] { verifyRange(folded, lists, mask, bounds[j], bounds[j + 1], &found[j]); });
    }
    verifyRange(folded, lists, mask, bounds[0], bounds[1], &found[0]);
    for (std::thread& w : workers) w.join();
  }
  freeHelpers.fetch_add(helpers);
  size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<uint32_t> out = std::move(found[0]);
  out.reserve(total);
  for (size_t j = 1; j < runs; ++j) out.insert(out.end(), found[j].begin(), found[j].end());
  return out;
}

bool ThemeIndex::FindKnown(std::string_view folded, ThemeLines* lines) const {
  if (folded.empty()) {
    *lines = ThemeLines();
    return true;
  }
  // One character, or two that make a dense pair: their list is the answer.
  char32_t r;
  const size_t first = DecodeRune(folded, &r);
  if (first == folded.size() && r != ' ') {
    auto it = postingOf_.find(r);
    *lines = posting(it == postingOf_.end() ? kNoPosting : it->second);
    return true;
  }
  char32_t r2;
  if (r != ' ' && DecodeRune(folded.substr(first), &r2) == folded.size() - first && r2 != ' ') {
    auto it = pairOf_.find(pairKey(r, r2));
    if (it != pairOf_.end()) {
      *lines = posting(it->second);
      return true;
    }
  }
  base::MutexLock lock(&mu_);
  auto it = recentOf_.find(folded);
  if (it == recentOf_.end()) return false;
  recent_.splice(recent_.begin(), recent_, it->second);
  *lines = it->second->lines;
  return true;
}

ThemeLines ThemeIndex::keep(std::vector<uint32_t> found, size_t* bytes) const {
  ThemeLines lines;
  lines.size_ = found.size();
  if (found.size() < plainLines_) {
    *bytes = found.capacity() * sizeof(uint32_t);
    lines.plain_ = std::make_shared<const std::vector<uint32_t>>(std::move(found));
    return lines;
  }
  auto coded = std::make_shared<ThemeLines::Coded>();
  lines.k_ = riceParameter(found.back() - found.front(), found.size() - 1);
  BitWriter bits(&coded->words);
  coded->skips.reserve((found.size() + kBlock - 1) / kBlock);
  for (size_t i = 0; i < found.size(); ++i) {
    if (i % kBlock == 0) {
      coded->skips.push_back({found[i], static_cast<uint32_t>(bits.Position())});
    } else {
      bits.PutRice(found[i] - found[i - 1], lines.k_);
    }
  }
  coded->words.push_back(0);
  coded->words.push_back(0);
  coded->words.shrink_to_fit();
  *bytes = coded->words.capacity() * sizeof(uint64_t) + coded->skips.capacity() * sizeof(Skip);
  lines.words_ = coded->words.data();
  lines.skips_ = coded->skips.data();
  lines.coded_ = std::move(coded);
  return lines;
}

ThemeLines ThemeIndex::Find(std::string_view folded) const {
  ThemeLines lines;
  if (FindKnown(folded, &lines)) return lines;
  size_t bytes = 0;
  lines = keep(intersectAndVerify(folded), &bytes);
  bytes += folded.size() + sizeof(RecentTheme);
  base::MutexLock lock(&mu_);
  // One result larger than the whole bound is handed out and not kept.
  if (bytes > recentBytesBound_ || recentOf_.count(folded) != 0) return lines;
  recent_.push_front({std::string(folded), lines, bytes});
  recentOf_.emplace(recent_.front().folded, recent_.begin());
  recentBytes_ += bytes;
  while (recent_.size() > kRecentThemes || recentBytes_ > recentBytesBound_) {
    const RecentTheme& back = recent_.back();
    recentBytes_ -= back.bytes;
    recentOf_.erase(back.folded);
    recent_.pop_back();
  }
  return lines;
}

ThemeIndex::Stats ThemeIndex::stats() const {
  Stats s;
  s.lines = songFirst_.empty() ? 0 : songFirst_.back();
  s.songs = songs_.size();
  s.characters = postingOf_.size();
  s.pairs = pairOf_.size();
  s.pairPostings = pairPostingCount_;
  s.postings = postingCount_;
  s.bytes = words_.capacity() * sizeof(uint64_t) + skips_.capacity() * sizeof(Skip) +
            postings_.capacity() * sizeof(PostingData) + postingOf_.bucket_count() * sizeof(void*) +
            postingOf_.size() * (sizeof(void*) + 2 * sizeof(uint64_t)) +
            songs_.capacity() * sizeof(void*) + songFirst_.capacity() * sizeof(uint32_t) +
            sigs_.capacity() + pairOf_.bucket_count() * sizeof(void*) +
            pairOf_.size() * (sizeof(void*) + 2 * sizeof(uint64_t));
  s.bytes += ownerBytes_;
  base::MutexLock lock(&mu_);
  s.recentThemes = recent_.size();
  s.bytes += recentBytes_;
  return s;
}

}  // namespace kelo
