// Composition from what a read cache holds already, never reading the
// archive: a pick that needs a song the cache lacks marks the composition
// missed, and every pick after it draws nothing, so the composition ends
// quickly with a lyric that is to be thrown away. A composition that ends
// with Missed() false made exactly the draws and got exactly the lines it
// would have through the cache itself, so a thread that must not wait can
// try composing at once and hand the work to one that may wait only when the
// try missed.
//
// Thread-safety: one composition at a time; make one per composition.
#ifndef SERVER_LYRIC_KEPT_TEXTS_H_
#define SERVER_LYRIC_KEPT_TEXTS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "server/lyric/lyric_cache.h"
#include "server/lyric/lyric_texts.h"

namespace kelo {

class KeptTexts : public LyricTexts {
 public:
  // `cache` is not owned and must outlive this object.
  explicit KeptTexts(LyricCache* cache) : cache_(cache) {}

  // Reading means the archive: leaves *texts empty and marks the miss.
  void Read(int64_t, std::vector<LyricText>* texts) override {
    texts->clear();
    missed_ = true;
  }

  // What the cache holds for song `n`; no texts once a song was missing, the
  // miss then marked.
  PickedSong Pick(int64_t n) override {
    if (missed_) return {};
    bool held = false;
    PickedSong kept = cache_->Peek(n, &held);
    if (!held) {
      missed_ = true;
      return {};
    }
    ++hits_;
    return kept;
  }
  std::shared_ptr<const SongTexts> Prepared(int64_t n) override { return Pick(n).TakeTexts(); }
  bool KeepsPrepared() const override { return true; }
  std::shared_ptr<const void> KeepAlive() const override { return cache_->KeepAlive(); }
  bool GaveUp() const override { return missed_; }

  // Whether a pick needed a song the cache lacked: the lyric composed since
  // is not the seed's and must be composed again through the cache.
  bool Missed() const { return missed_; }

  // Adds the hits of a composition that did not miss to the cache's.
  void CountHits() {
    cache_->CountHits(hits_);
    hits_ = 0;
  }

 private:
  LyricCache* const cache_;
  uint64_t hits_ = 0;
  bool missed_ = false;
};

}  // namespace kelo

#endif  // SERVER_LYRIC_KEPT_TEXTS_H_
