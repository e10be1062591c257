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

inline std::string NothingFoundPage() {
  return "<html><head><title>赤とんぼ - 歌詞一覧</title></head><body><p>"
         "何も見つからないお（ ＾ω＾）</p></body></html>\n";
}

inline std::string ForeignPage() { return "<html><head><title>Oops</title></head></html>\n"; }

}  // namespace kelo::tools::testing_pages

#endif  // TOOLS_TEST_PAGES_H_
