/*
 * Composes lyrics one after another until Put returns false, the normal end with an empty error.
 * An exception from a composition becomes the returned error; a LyricError hands over the one it
 * carries.
 */
#include "server/lyric/generator.h"

#include <exception>
#include <utility>

#include "server/lyric/seed_source.h"

namespace kelo {

base::Error generator(int64_t maxId, LyricTexts* texts, LyricQueue* randomLyricChan) {
  SeedSource rng(static_cast<uint64_t>(NowNanos()));
  for (;;) {
    std::unique_ptr<Lyric> lyric;
    try {
      lyric = NewLyric(maxId, rng.NextSeed(), texts);
    } catch (const LyricError& e) {
      return e.error();
    } catch (const std::exception& e) {
      return base::Error::New(e.what());
    }
    if (!randomLyricChan->Put(std::move(lyric))) return {};
  }
}

}  // namespace kelo
