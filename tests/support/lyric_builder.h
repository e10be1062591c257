// Lyrics of chosen lines, for tests and benchmarks of what renders them.
#ifndef TESTS_SUPPORT_LYRIC_BUILDER_H_
#define TESTS_SUPPORT_LYRIC_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/lyric/lyric.h"

namespace testing_support {

class LyricBuilder {
 public:
  // A line `body` (no white space at either end, no line feed) from the entry
  // titled `title` of song `no`.
  LyricBuilder& Line(std::string body, int64_t no, std::string title) {
    songs_.push_back(kelo::SongTexts::Make(
        no, {{std::make_shared<const vesk::SongLyric>(std::move(body)), std::move(title)}}));
    body_.emplace_back(songs_.back().get(), 0, 0);
    return *this;
  }
  LyricBuilder& Blank() {
    body_.push_back(kelo::LyricLine::Blank());
    return *this;
  }
  LyricBuilder& Fallback() {
    body_.push_back(kelo::LyricLine::Fallback());
    return *this;
  }
  // The entry before, once more: one line at two positions.
  LyricBuilder& Again() {
    body_.push_back(body_.back());
    return *this;
  }

  kelo::Lyric Build(int64_t maxId, int64_t seed) const {
    return kelo::Lyric(maxId, seed, body_, songs_);
  }

 private:
  std::vector<kelo::LyricLine> body_;
  std::vector<std::shared_ptr<const kelo::SongTexts>> songs_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_LYRIC_BUILDER_H_
