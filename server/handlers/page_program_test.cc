#include "server/handlers/page_program.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "server/handlers/page_template.h"
#include "tests/support/lyric_builder.h"

namespace kelo {
namespace {

using testing_support::LyricBuilder;

std::unique_ptr<PageTemplate> parse(const std::string& text) {
  std::unique_ptr<PageTemplate> tpl;
  base::Error err = PageTemplate::Parse("index.html", text, &tpl);
  EXPECT_FALSE(err) << err.Text() << "\n" << text;
  return tpl;
}

// What the program covers, and what stays with the engine; either way the
// page is the engine's.
TEST(PageProgramTest, CoversTemplatesOfTextPreAndRawValuesOnly) {
  const struct {
    const char* text;
    bool compiled;
  } cases[] = {
      {"<p>{{BODY}}|{{BODY:pre_escape}}|{{JSON:none}}|{{BI_SPACE}}{{BI_NEWLINE}}</p>", true},
      {"{{!a comment}}{{#LINE}}{{#TEXT}}{{BODY}}{{/TEXT}}{{/LINE}}", true},
      {"{{%AUTOESCAPE context=\"HTML\"}}<title>{{SEED}}</title>", true},
      {"<p>{{>INCLUDED}}</p>", false},
      {"{{#LINE}}{{#TEXT}}{{BODY}}{{/TEXT}}{{#LINE_separator}}, {{/LINE_separator}}{{/LINE}}",
       false},
      {"<script>var s = '{{STRING}}';</script>", false},
      {"<a href=\"{{OG_URL}}\" title=\"{{OG_TITLE}}\">x</a>", false},
      {"<a title='{{OG_TITLE}}'>{{OG_IMAGE:url_query_escape}}</a>", false},
      {"{{%AUTOESCAPE context=\"JAVASCRIPT\"}}var n = {{SEED}};", false},
      // The dump quotes texts with these marks: a text holding one is left
      // to the engine rather than read wrongly.
      {"<p title=\"a |<-- b\">{{BODY}}</p>", false},
      // Values of the page as a whole, met again in other places and other
      // escapings, and a line's values, which differ from line to line.
      {"{{OG_URL}}|{{OG_DESCRIPTION}}|{{#SHARE_URLS}}{{OG_URL}}|{{OG_IMAGE_ALT}}|"
       "{{OG_URL:pre_escape}}|{{OG_URL}}{{/SHARE_URLS}}|{{OG_URL}}|{{OG_DESCRIPTION:pre_escape}}|"
       "{{OG_DESCRIPTION}}{{#LINE}}{{#TEXT}}[{{#SOURCE}}{{SOURCE_NO}}|{{SOURCE_TITLE}}{{/SOURCE}}|"
       "{{OG_TITLE}}]{{/TEXT}}{{/LINE}}{{OG_TITLE}}",
       true},
      // A page larger than the room foreseen for it.
      {"{{#LINE}}{{#TEXT}}{{STRING}}{{JSON:none}}{{STRING:pre_escape}}{{OG_DESCRIPTION}}"
       "{{/TEXT}}{{/LINE}}",
       true},
  };
  const Lyric lyric = LyricBuilder()
                          .Line("<i>x</i> & \"y\"", 7, "<b>A</b>")
                          .Blank()
                          .Fallback()
                          .Line("二行目", 9, "題 '名'")
                          .Build(120, 42);
  for (const auto& c : cases) {
    std::unique_ptr<PageTemplate> tpl = parse(c.text);
    ASSERT_NE(tpl, nullptr);
    EXPECT_EQ(tpl->Compiled(), c.compiled) << c.text;
    for (std::string_view origin : {"", "https://example.org"}) {
      std::string got, want;
      EXPECT_EQ(tpl->Render(lyric, origin, &got),
                tpl->RenderThroughEngineDictionary(lyric, origin, &want));
      EXPECT_EQ(got, want) << c.text;
    }
  }
}

// Values of random bytes, markup, white space of every kind, invalid
// sequences and all, escaped by the program's tables and by the engine's
// modifiers, for HTML text and for <pre>.
TEST(PageProgramTest, EscapesRandomBytesAsTheEngine) {
  std::unique_ptr<PageTemplate> tpl = parse(
      "{{#LINE}}{{#TEXT}}[{{BODY}}|{{BODY:pre_escape}}|{{SOURCE_TITLE}}|"
      "{{SOURCE_TITLE:pre_escape}}]{{/TEXT}}{{/LINE}}<pre>{{STRING:pre_escape}}</pre>"
      "<p>{{STRING}}</p>");
  ASSERT_NE(tpl, nullptr);
  ASSERT_TRUE(tpl->Compiled());
  std::mt19937 rng(7);
  // Mostly the bytes the escapers treat apart, and those of multi-byte
  // characters in runs long enough to be taken eight at a time.
  const std::string special = "&\"'<>\t\v\f\r \x7f";
  auto randomText = [&](size_t length) {
    std::string s;
    while (s.size() < length) {
      switch (rng() % 4) {
        case 0:
          s += special[rng() % special.size()];
          break;
        case 1:
          s += static_cast<char>(rng() % 256);
          break;
        case 2:
          s += "歌詞の行";
          break;
        default:
          s += static_cast<char>(0x80 + rng() % 0x80);
      }
    }
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    LyricBuilder builder;
    for (int line = 0; line < 3; ++line) {
      // A line as the archive keeps it: no line feed, and no white space at
      // either end; now and then one of several pieces of escaping.
      std::string body = randomText(rng() % (i % 100 == 0 ? 12000 : 40));
      for (char& c : body) {
        if (c == '\n') c = 'n';
      }
      builder.Line("x" + body + "x", line + 1, randomText(rng() % 20));
    }
    const Lyric lyric = builder.Build(3, i);
    std::string got, want;
    ASSERT_TRUE(tpl->Render(lyric, "", &got));
    ASSERT_TRUE(tpl->RenderThroughEngineDictionary(lyric, "", &want));
    ASSERT_EQ(got, want) << "lyric " << i;
  }
}

// The shipped page over lyrics of every shape the layout tells apart: with
// and without a theme and an origin, and lines, blanks and fallbacks in
// random order, with texts that need escaping and some that do not.
TEST(PageProgramTest, ShippedPageIsTheEnginesOverRandomLyrics) {
  std::unique_ptr<PageTemplate> tpl;
  ASSERT_FALSE(PageTemplate::Load(KELO_SOURCE_DIR "/tmpl/index.html", &tpl));
  ASSERT_TRUE(tpl->Compiled());
  std::mt19937 rng(38);
  const std::string pieces[] = {"雨の日", "a & b", "<i>", "\"q\" 'a'", "カ", "0", "ｘ　ｙ", "\xff"};
  auto text = [&] {
    std::string s = "x";
    for (unsigned n = rng() % 6; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s + "x";
  };
  const char* const themes[] = {"", "雨", "<夏> & \"b\""};
  const char* const origins[] = {"", "https://example.org", "http://kelo.test:8080"};
  for (int i = 0; i < 600; ++i) {
    LyricBuilder builder;
    for (unsigned n = rng() % 40; n > 0; --n) {
      switch (rng() % 6) {
        case 0:
          builder.Blank();
          break;
        case 1:
          builder.Fallback();
          break;
        default:
          builder.Line(text(), static_cast<int64_t>(rng()) - 1000, text());
      }
    }
    Lyric lyric = builder.Build(rng() % 100000, static_cast<int64_t>(rng()) * (i % 2 ? -1 : 1));
    lyric.Theme = themes[i % std::size(themes)];
    const char* origin = origins[(i / std::size(themes)) % std::size(origins)];
    std::string got, want;
    ASSERT_TRUE(tpl->Render(lyric, origin, &got));
    ASSERT_TRUE(tpl->RenderThroughEngineDictionary(lyric, origin, &want));
    ASSERT_EQ(got, want) << "lyric " << i << ", theme " << lyric.Theme << ", origin " << origin;
  }
}

}  // namespace
}  // namespace kelo
