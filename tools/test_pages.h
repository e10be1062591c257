// Song pages in the remote site's shape, for the tool's tests.
#ifndef TOOLS_TEST_PAGES_H_
#define TOOLS_TEST_PAGES_H_

#include <string>
#include <utility>
#include <vector>

namespace kelo::tools::testing_pages {

// A song-list page; each entry is a title and its lyric lines (no lyric
// element when there are none).
inline std::string SongListPage(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>赤とんぼ - 歌詞一覧</title>"
      "</head>\n<body><div id=\"contents_outline\">\n";
  for (const auto& [title, lines] : entries) {
    page += "<b>" + title + "</b>\n";
    if (lines.empty()) continue;
    page += "<div class=\"lyric_contents\">";
    for (size_t i = 0; i < lines.size(); ++i) page += (i ? "<br>\n" : "") + lines[i];
    page += "</div>\n";
  }
  return page + "</div></body></html>\n";
}

// A song-list page of at least `bytes` bytes, shaped like a real one: a
// dozen or more entries, most with a lyric of 16 lines of Japanese text.
inline std::string SongPageOfSize(size_t bytes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  std::string page;
  while (page.size() < bytes) {
    const size_t e = entries.size();
    std::vector<std::string> lines;
    if (e % 6 != 5) {
      for (int l = 0; l < 16; ++l) {
        lines.push_back("夕焼小焼の 赤とんぼ 負われて見たのは いつの日か " + std::to_string(l));
      }
    }
    entries.emplace_back("歌 " + std::to_string(e), std::move(lines));
    page = SongListPage(entries);
  }
  return page;
}

inline std::string NothingFoundPage() {
  return "<html><head><title>赤とんぼ - 歌詞一覧</title></head><body><p>"
         "何も見つからないお（ ＾ω＾）</p></body></html>\n";
}

inline std::string ForeignPage() { return "<html><head><title>Oops</title></head></html>\n"; }

}  // namespace kelo::tools::testing_pages

#endif  // TOOLS_TEST_PAGES_H_
