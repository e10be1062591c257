// Feeds arbitrary bytes to what a themed request runs: the theme's checks
// and folding, and the lookup of its lines. Nothing crashes or hangs; the
// shortcut folds as ICU does; an accepted theme folds to 1 to 16 characters;
// and the index finds exactly the lines a scan of every line finds. The
// input is also folded as a line would be.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "server/lyric/lyric_cache.h"
#include "server/lyric/theme_index.h"
#include "text/theme_text.h"

namespace {

// A few songs of lines over kana in both scripts, kanji, Latin and digits,
// held in memory, so that many themes match something.
class FixedTexts : public kelo::LyricTexts {
 public:
  void Read(int64_t n, std::vector<kelo::LyricText>* texts) override {
    texts->clear();
    static const char* const kLines[] = {
        "雨の日に君と", "アメノヒ",     "ｱﾒ",       "LOVE and love",    "１２３ 456",
        "夏の雨 あめ",  "カ\u3099ラス", "の の の", "さくら サクラ 桜", "ﾃｽﾄ test ＴＥＳＴ",
    };
    std::string body;
    for (int i = 0; i < 4; ++i) {
      body += kLines[(n * 7 + i * 3) % std::size(kLines)];
      body += "\n";
    }
    texts->push_back({std::make_shared<const vesk::SongLyric>(body), "t"});
  }
};

const kelo::ThemeIndex& index() {
  static FixedTexts texts;
  static kelo::LyricCache cache(&texts, size_t{1} << 20, 32);
  static const std::unique_ptr<kelo::ThemeIndex> built = [] {
    cache.WarmUp(0, 31);
    return kelo::ThemeIndex::Build(cache, 31);
  }();
  return *built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string fast, slow;
  kelo::FoldForTheme(input, &fast);
  kelo::FoldForThemeSlow(input, &slow);
  if (fast != slow) std::abort();
  // The input as a line: where it holds a theme before folding and says so,
  // its folded form holds the theme too.
  for (const char* theme : {"の", "か", "e", "明日", "a1", "う"}) {
    if (kelo::HoldsBeforeFolding(input, theme) && fast.find(theme) == std::string::npos) {
      std::abort();
    }
  }

  std::string trimmed, folded, error;
  if (!kelo::ParseTheme(input, &trimmed, &folded, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  const size_t chars = kelo::CountRunes(folded);
  if (chars < 1 || chars > kelo::kMaxThemeChars || trimmed.empty()) std::abort();
  const kelo::ThemeLines lines = index().Find(folded);
  const std::vector<uint32_t> scan = index().Scan(folded);
  if (lines.size() != scan.size()) std::abort();
  for (size_t i = 0; i < scan.size(); ++i) {
    if (lines[i] != scan[i] || lines.LowerBound(scan[i]) != i) std::abort();
  }
  return 0;
}
