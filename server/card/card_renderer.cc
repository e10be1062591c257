#include "server/card/card_renderer.h"

#include <cairo.h>
#include <pango/pangocairo.h>
#include <png.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <memory>

#include "server/card/card_path.h"
#include "text/utf8.h"

namespace kelo::card {
namespace {

// The page's light palette (pub/r/style.css).
struct Rgb {
  double r, g, b;
};
constexpr Rgb rgb(unsigned hex) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0};
}
constexpr Rgb kPaper = rgb(0xf6f2e9);
constexpr Rgb kSheet = rgb(0xfffdf8);
constexpr Rgb kInk = rgb(0x2a2521);
constexpr Rgb kMuted = rgb(0x857a6e);
constexpr Rgb kRule = rgb(0xe2dacb);
constexpr Rgb kAccent = rgb(0xb0412e);

// Fonts named outright, so that the card does not depend on which family
// fontconfig would guess for "serif"; fallback still covers other scripts.
constexpr char kLyricFont[] = "Noto Serif CJK JP 34px";
constexpr double kLyricFontPixels = 34;  // the size kLyricFont names
constexpr char kBrandFont[] = "Noto Serif CJK JP Bold 44px";
constexpr char kSeedFont[] = "Noto Sans CJK JP 15px";

// Geometry in pixels. The lyric's columns run from the right edge of the
// text box leftwards; the brand sits in the strip to the box's left.
constexpr double kSheetMargin = 28;
constexpr double kTextTop = 72;
constexpr double kTextBottom = kCardHeight - 64;
constexpr double kTextRight = kCardWidth - 84;
constexpr double kTextLeft = 260;
constexpr double kBrandX = 64;
constexpr double kLineSpacing = 1.55;  // column pitch, as a factor of the font size
constexpr double kRowGap = 4;          // pixels between rows, beyond the fonts' line height

void setColour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Surface = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using Cairo = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
using FontOptions = std::unique_ptr<cairo_font_options_t,
                                    Deleter<cairo_font_options_t, cairo_font_options_destroy>>;
using FontDescription = std::unique_ptr<PangoFontDescription,
                                        Deleter<PangoFontDescription, pango_font_description_free>>;
void unrefObject(void* p) { g_object_unref(p); }
template <typename T>
struct ObjectDeleter {
  void operator()(T* p) const { unrefObject(p); }
};
template <typename T>
using Object = std::unique_ptr<T, ObjectDeleter<T>>;

// The lyric as Pango should see it: valid UTF-8 with line feeds only between
// lines, control characters as spaces, at most kMaxCardRunes characters
// ("…" at the end when cut). Trailing blank lines are dropped so that a cut
// never looks like a finished stanza.
std::string cardText(std::string_view text) {
  std::string out;
  size_t runes = 0;
  bool cut = false;
  while (!text.empty()) {
    if (runes == kMaxCardRunes) {
      cut = true;
      break;
    }
    char32_t r;
    text.remove_prefix(DecodeRune(text, &r));
    if (r == kInvalidRune) r = 0xFFFD;
    if (r != '\n' && (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029)) r = ' ';
    AppendRune(r, &out);
    ++runes;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (cut) out += "…";
  return out;
}

// Cairo's defaults come from the environment (fontconfig's hinting, the
// screen's subpixel order); fixing them keeps a card's bytes the same on
// every host with the same fonts.
FontOptions fixedFontOptions() {
  FontOptions options(cairo_font_options_create());
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_subpixel_order(options.get(), CAIRO_SUBPIXEL_ORDER_DEFAULT);
  return options;
}

Object<PangoLayout> newLayout(cairo_t* cr, const cairo_font_options_t* options, const char* font,
                              PangoGravity gravity) {
  Object<PangoContext> context(pango_cairo_create_context(cr));
  pango_cairo_context_set_font_options(context.get(), options);
  pango_context_set_base_gravity(context.get(), gravity);
  pango_context_set_gravity_hint(context.get(), PANGO_GRAVITY_HINT_NATURAL);
  Object<PangoLayout> layout(pango_layout_new(context.get()));
  FontDescription description(pango_font_description_from_string(font));
  pango_layout_set_font_description(layout.get(), description.get());
  return layout;
}

void drawBackground(cairo_t* cr) {
  setColour(cr, kPaper);
  cairo_paint(cr);
  const double w = kCardWidth - 2 * kSheetMargin, h = kCardHeight - 2 * kSheetMargin;
  cairo_rectangle(cr, kSheetMargin + 0.5, kSheetMargin + 0.5, w - 1, h - 1);
  setColour(cr, kSheet);
  cairo_fill_preserve(cr);
  setColour(cr, kRule);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  // The accent rule beside the text, as the page marks its sheet.
  setColour(cr, kAccent);
  cairo_rectangle(cr, kTextRight + 28, kTextTop, 4, kTextBottom - kTextTop);
  cairo_fill(cr);
}

// The number of characters of `text` that lie on lines fitting in `extent`
// (Pango units across the lines), as a byte offset; text.size() when all fit.
size_t fittingBytes(PangoLayout* layout, int extent) {
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  size_t fits = 0;
  bool all = true;
  do {
    int top, bottom;
    pango_layout_iter_get_line_yrange(iter, &top, &bottom);
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
    if (bottom > extent) {
      all = false;
      break;
    }
    fits = static_cast<size_t>(line->start_index + line->length);
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  return all ? std::string::npos : fits;
}

// Drops the last character of `text` (and any line feeds before it).
void dropLastRune(std::string* text) {
  while (!text->empty() && text->back() == '\n') text->pop_back();
  while (!text->empty() && (static_cast<unsigned char>(text->back()) & 0xC0) == 0x80) {
    text->pop_back();
  }
  if (!text->empty()) text->pop_back();
  while (!text->empty() && text->back() == '\n') text->pop_back();
}

// Whether `text` reads better in vertical columns: when it is mostly
// Japanese. Latin words turned on their side and emoji (bitmap glyphs that
// Pango places by their horizontal metrics in vertical text) read better in
// rows, so a lyric with any emoji, or with more other letters than Japanese
// ones, is set horizontally.
bool readsVertically(std::string_view text) {
  size_t japanese = 0, other = 0;
  while (!text.empty()) {
    char32_t r;
    text.remove_prefix(DecodeRune(text, &r));
    if ((r >= 0x3000 && r <= 0x30FF) || (r >= 0x3400 && r <= 0x9FFF) ||
        (r >= 0xF900 && r <= 0xFAFF) || (r >= 0xFF00 && r <= 0xFFEF) ||
        (r >= 0x20000 && r <= 0x3FFFF)) {
      ++japanese;
    } else if ((r >= 0x1F000 && r <= 0x1FAFF) || (r >= 0x2600 && r <= 0x27BF)) {
      return false;
    } else if (r > ' ' && r != kInvalidRune) {
      ++other;
    }
  }
  return japanese >= other;
}

// The lyric in columns from right to left, or in rows from the top when it
// reads better so. For columns, the layout runs along its own x axis with
// lines stacked along y; turning the drawing a quarter clockwise makes x run
// down the card and y run leftwards, and gravity east keeps CJK upright in
// that frame. Lines that do not fit are cut by hand with "…": Pango's own
// height limit measures lines without their spacing and lets a last line
// hang over the edge. The clip keeps anything a font draws outside its
// logical box (stacked marks) inside the text box.
void drawLyric(cairo_t* cr, const cairo_font_options_t* options, std::string text) {
  const bool vertical = readsVertically(text);
  const double across = kTextRight - kTextLeft, down = kTextBottom - kTextTop;
  cairo_save(cr);
  cairo_rectangle(cr, kTextLeft, kTextTop - 8, across, down + 16);
  cairo_clip(cr);
  if (vertical) {
    cairo_translate(cr, kTextRight, kTextTop);
    cairo_rotate(cr, M_PI / 2);
  } else {
    cairo_translate(cr, kTextLeft, kTextTop);
  }
  Object<PangoLayout> layout =
      newLayout(cr, options, kLyricFont, vertical ? PANGO_GRAVITY_EAST : PANGO_GRAVITY_SOUTH);
  pango_layout_set_width(layout.get(), static_cast<int>((vertical ? down : across) * PANGO_SCALE));
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  // A line too long for its column or row goes on indented by a character,
  // so that its second half never reads as a line of its own.
  pango_layout_set_indent(layout.get(), -static_cast<int>(kLyricFontPixels * PANGO_SCALE));
  if (vertical) {
    pango_layout_set_line_spacing(layout.get(), static_cast<float>(kLineSpacing));
  } else {
    // Rows keep the fonts' own line heights, which make room for emoji
    // (a factor would space them by the CJK font's size and let them overlap).
    pango_layout_set_spacing(layout.get(), static_cast<int>(kRowGap * PANGO_SCALE));
  }
  const int extent = static_cast<int>((vertical ? across : down) * PANGO_SCALE);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  size_t fits = fittingBytes(layout.get(), extent);
  if (fits != std::string::npos) {
    // Cut after the last line that fits, then give back characters until
    // the "…" fits in it too (one or two, unless the glyphs are odd).
    text.resize(fits);
    for (int tries = 0; tries < 64 && !text.empty(); ++tries) {
      dropLastRune(&text);
      const std::string cut = text + "…";
      pango_layout_set_text(layout.get(), cut.data(), static_cast<int>(cut.size()));
      if (fittingBytes(layout.get(), extent) == std::string::npos) break;
    }
  }
  setColour(cr, kInk);
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
}

void drawBrand(cairo_t* cr, const cairo_font_options_t* options, int64_t seed) {
  Object<PangoLayout> brand = newLayout(cr, options, kBrandFont, PANGO_GRAVITY_SOUTH);
  pango_layout_set_text(brand.get(), "kelo", -1);
  int w, h;
  pango_layout_get_pixel_size(brand.get(), &w, &h);
  cairo_move_to(cr, kBrandX, kTextBottom - h - 30);
  setColour(cr, kAccent);
  pango_cairo_show_layout(cr, brand.get());

  Object<PangoLayout> number = newLayout(cr, options, kSeedFont, PANGO_GRAVITY_SOUTH);
  const std::string label = "#" + std::to_string(seed);
  pango_layout_set_text(number.get(), label.data(), static_cast<int>(label.size()));
  pango_layout_set_width(number.get(), static_cast<int>((kTextLeft - kBrandX - 8) * PANGO_SCALE));
  pango_layout_set_ellipsize(number.get(), PANGO_ELLIPSIZE_MIDDLE);
  pango_layout_get_pixel_size(number.get(), &w, &h);
  cairo_move_to(cr, kBrandX + 2, kTextBottom - h);
  setColour(cr, kMuted);
  pango_cairo_show_layout(cr, number.get());
}

void appendPng(png_structp png, png_bytep data, size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), length);
}

// The PNG of a Cairo RGB24 image, written by libpng itself rather than
// through cairo_surface_write_to_png: Cairo leaves libpng's adaptive filters
// and zlib's default level, which took 85% of a card's time. The card is
// flat colour and anti-aliased text, for which the "up" filter at level 3
// gives files a few percent larger in a fraction of the time. Returns false
// on a libpng error (then *out holds a partial file).
bool writePng(cairo_surface_t* surface, std::string* out) {
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp; nothing between here and the calls
  // below has a destructor to skip.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendPng, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  // Cairo keeps each pixel as a native-endian 32-bit xRGB word: B, G, R, x
  // in memory on the little-endian hosts we run on.
  static_assert(std::endian::native == std::endian::little);
  png_set_bgr(png);
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < height; ++y) png_write_row(png, data + static_cast<ptrdiff_t>(y) * stride);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string RenderCard(int64_t seed, std::string_view lyricText) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kCardWidth, kCardHeight));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return {};
  Cairo cr(cairo_create(surface.get()));
  const FontOptions options = fixedFontOptions();
  drawBackground(cr.get());
  drawLyric(cr.get(), options.get(), cardText(lyricText));
  drawBrand(cr.get(), options.get(), seed);
  cairo_surface_flush(surface.get());
  std::string png;
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS || !writePng(surface.get(), &png)) return {};
  return png;
}

}  // namespace kelo::card
