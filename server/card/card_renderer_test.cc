#include "server/card/card_renderer.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "server/card/card_cache.h"
#include "server/card/card_path.h"

// fontconfig keeps its parsed configuration and font sets for the life of
// the process, by design; LeakSanitizer would report them at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace kelo::card {
namespace {

constexpr char kLyric[] =
    "夜明けの街を歩いてゆく\n君の名前を呼んでいた\n\n"
    "風が止まって、空が鳴った\n「さよなら」は言わないで\nLa la la, sing it again";

struct Image {
  int width = 0;
  int height = 0;
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface{nullptr,
                                                                       cairo_surface_destroy};
  // 0xRRGGBB at (x, y).
  uint32_t at(int x, int y) const {
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    uint32_t px;
    memcpy(&px, data + y * stride + x * 4, 4);
    return px & 0xFFFFFF;
  }
};

struct PngReader {
  const std::string* png;
  size_t at = 0;
};

cairo_status_t readPng(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  if (r->png->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
  memcpy(data, r->png->data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

Image decode(const std::string& png) {
  PngReader reader{&png};
  Image image;
  image.surface.reset(cairo_image_surface_create_from_png_stream(readPng, &reader));
  if (cairo_surface_status(image.surface.get()) != CAIRO_STATUS_SUCCESS) return image;
  cairo_surface_flush(image.surface.get());
  image.width = cairo_image_surface_get_width(image.surface.get());
  image.height = cairo_image_surface_get_height(image.surface.get());
  return image;
}

// The pixels that no text may reach: the paper around the sheet, and the
// sheet's bands above and below the text box. Returns how many differ from
// the colour the background gives them.
int strayPixels(const Image& image) {
  constexpr uint32_t kPaper = 0xf6f2e9, kSheet = 0xfffdf8;
  int stray = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const bool paper = x < 28 || y < 28 || x >= image.width - 28 || y >= image.height - 28;
      const bool band = x > 32 && x < image.width - 32 &&
                        ((y > 32 && y < 60) || (y > image.height - 52 && y < image.height - 32));
      if (paper && image.at(x, y) != kPaper) ++stray;
      if (band && image.at(x, y) != kSheet) ++stray;
    }
  }
  return stray;
}

TEST(CardRendererTest, SameLyricSameBytesAndTheCardSize) {
  const std::string a = RenderCard(42, kLyric);
  const std::string b = RenderCard(42, kLyric);
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b) << "two renders of one lyric differ";
  EXPECT_NE(a, RenderCard(43, kLyric));
  EXPECT_NE(a, RenderCard(42, "別の歌"));
  Image image = decode(a);
  EXPECT_EQ(image.width, kCardWidth);
  EXPECT_EQ(image.height, kCardHeight);
  EXPECT_EQ(strayPixels(image), 0);
}

// A card's bytes depend on the fonts and on the Pango, HarfBuzz, Cairo,
// FreeType and zlib builds; this hash holds for Debian 12's packages
// (fonts-noto-cjk 20220127, Pango 1.50, HarfBuzz 6.0, Cairo 1.16). When one of
// them changes, look at the new card before taking its hash.
TEST(CardRendererTest, StoredHashForOneLyric) {
  EXPECT_EQ(MakeCard(RenderCard(42, kLyric))->etag, "\"0746a33b16f90646\"");
}

// The top of the ink of each column of the lyric, from the right: the first
// pixel down each run of columns that holds any.
std::vector<int> columnTops(const Image& image) {
  constexpr uint32_t kSheet = 0xfffdf8;
  std::vector<int> tops;
  bool inColumn = false;
  for (int x = image.width - 90; x > 250; --x) {
    int top = -1;
    for (int y = 60; y < image.height - 52 && top < 0; ++y) {
      if (image.at(x, y) != kSheet) top = y;
    }
    if (top >= 0 && !inColumn) tops.push_back(top);
    if (top >= 0 && top < tops.back()) tops.back() = top;
    inColumn = top >= 0;
  }
  return tops;
}

// A line too long for its column goes on a character lower in the next, so
// that it never reads as two lines; separate lines all start at the top.
TEST(CardRendererTest, AWrappedLineGoesOnIndented) {
  std::string longLine;
  for (int i = 0; i < 24; ++i) longLine += "あ";
  const std::vector<int> wrapped = columnTops(decode(RenderCard(1, longLine)));
  const std::vector<int> separate =
      columnTops(decode(RenderCard(1, longLine.substr(0, 36) + "\n" + longLine.substr(36))));
  ASSERT_EQ(wrapped.size(), 2u);
  ASSERT_EQ(separate.size(), 2u);
  EXPECT_GE(wrapped[1] - wrapped[0], 24) << wrapped[0] << " " << wrapped[1];
  EXPECT_LE(std::abs(separate[1] - separate[0]), 4) << separate[0] << " " << separate[1];
}

// Hostile lyrics: each renders a whole card, inside its bounds, quickly.
TEST(CardRendererTest, AnyTextRendersInsideTheCard) {
  std::string thousands;
  for (int i = 0; i < 3000; ++i) thousands += "あ";
  std::string latin;
  for (int i = 0; i < 200; ++i) latin += "The quick brown fox jumps over the lazy dog. ";
  std::string marks = "a";
  for (int i = 0; i < 2000; ++i) marks += "\xCC\x81";  // U+0301 stacked
  std::string manyLines;
  for (int i = 0; i < 500; ++i) manyLines += "行\n";
  std::string fallback;
  for (int i = 0; i < 12; ++i) fallback += i % 4 == 3 ? "\n" : "エラーだよぉ\n";
  const std::string megabyte(1 << 20, 'x');
  struct Case {
    const char* name;
    int64_t seed;
    std::string text;
  };
  const Case kCases[] = {
      {"empty", 0, ""},
      {"one character", 1, "あ"},
      {"negative seed", -1, kLyric},
      {"largest seed", std::numeric_limits<int64_t>::max(), kLyric},
      {"smallest seed", std::numeric_limits<int64_t>::min(), kLyric},
      {"thousands of characters", 2, thousands},
      {"a megabyte on one line", 3, megabyte},
      {"latin", 4, latin},
      {"emoji", 5,
       "🎵🎶 歌おう 👩‍👩‍👧‍👦 🇯🇵 ❤️\n👍🏽👍🏽👍🏽"},
      {"combining marks", 6, marks},
      {"many short lines", 7, manyLines},
      {"fallback lines only", 8, fallback},
      {"invalid utf-8 and controls", 9, std::string("\xff\xfe\x80 a\x01\tb\x7f\r\n\xe3\x81")},
      {"only blank lines", 10, "\n\n\n\n"},
      {"markup", 11, "<b>bold</b> &amp; <span foreground=\"red\">x</span>"},
  };
  for (const Case& c : kCases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string png = RenderCard(c.seed, c.text);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(png.empty()) << c.name;
    Image image = decode(png);
    EXPECT_EQ(image.width, kCardWidth) << c.name;
    EXPECT_EQ(image.height, kCardHeight) << c.name;
    EXPECT_EQ(strayPixels(image), 0) << c.name;
    // Not a speed target (bench/ has that): a guard against a hang.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
}

}  // namespace
}  // namespace kelo::card
