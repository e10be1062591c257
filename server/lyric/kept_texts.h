// Composition from what a read cache holds already, never reading the
// archive: a pick that needs a song the cache lacks ends the composition by
// throwing NotKept. A composition that ends normally made exactly the draws
// and got exactly the lines it would have through the cache itself, so a
// thread that must not wait can try composing at once and hand the work to
// one that may wait only when the try fails.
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
  // What a pick that needs a song the cache lacks throws.
  struct NotKept {};

  // `cache` is not owned and must outlive this object.
  explicit KeptTexts(LyricCache* cache) : cache_(cache) {}

  void Read(int64_t, std::vector<LyricText>*) override { throw NotKept{}; }

  std::shared_ptr<const SongTexts> Prepared(int64_t n) override {
    bool held = false;
    std::shared_ptr<const SongTexts> texts = cache_->Peek(n, &held);
    if (!held) throw NotKept{};
    ++hits_;
    return texts;
  }

  bool KeepsPrepared() const override { return true; }

  // Adds the hits of a composition that ended normally to the cache's.
  void CountHits() {
    cache_->CountHits(hits_);
    hits_ = 0;
  }

 private:
  LyricCache* const cache_;
  uint64_t hits_ = 0;
};

}  // namespace kelo

#endif  // SERVER_LYRIC_KEPT_TEXTS_H_
