#include "server/handlers/page_dictionary.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/handlers/page_template.h"
#include "tests/support/lyric_builder.h"

namespace kelo {
namespace {

using testing_support::LyricBuilder;

// Every name a page can see, names it can't, and the engine's built-ins.
constexpr const char* kNames[] = {
    "JSON",   "MAX_ID",    "SEED",         "STRING",      "OG_TITLE",         "OG_DESCRIPTION",
    "BODY",   "SOURCE_NO", "SOURCE_TITLE", "CARD_WIDTH",  "CARD_HEIGHT",      "OG_IMAGE_ALT",
    "OG_URL", "OG_IMAGE",  "TWITTER_CARD", "BI_SPACE",    "BI_NEWLINE",       "UNSET",
    "LINE",   "SOURCE_X",  "THEME",        "THEME_QUERY", "THEME_CARD_QUERY", "THEMED",
};
constexpr const char* kSections[] = {"LINE",   "BLANK",      "TEXT",  "NO_SOURCE",
                                     "SOURCE", "SHARE_URLS", "UNSET", "THEMED"};

// Lyrics whose pages differ in every way the dictionary answers for: lines
// with and without sources, blanks, markup to escape, one line at two
// places, and no lines at all.
std::vector<Lyric> lyrics() {
  std::vector<Lyric> out;
  out.push_back(LyricBuilder()
                    .Line("<i>x</i> & \"y\"", 7, "<b>A</b>")
                    .Blank()
                    .Fallback()
                    .Line("二行目", 1234567890123, "題 '名'")
                    .Again()
                    .Build(120, -42));
  out.push_back(LyricBuilder().Blank().Blank().Build(1, 0));
  out.push_back(LyricBuilder().Fallback().Build(3, 9));
  out.push_back(LyricBuilder().Build(5, INT64_MIN));
  // Themed: markup and a space in the theme, to escape and to encode.
  out.push_back(LyricBuilder().Line("雨の日", 3, "A").Blank().Line("x", 4, "B").Build(8, 77));
  out.back().Theme = "<雨> & b";
  out.push_back(LyricBuilder().Line("サクラ", 3, "A").Build(8, -5));
  out.back().Theme = "サクラ";
  return out;
}

std::unique_ptr<PageTemplate> parse(const std::string& text) {
  std::unique_ptr<PageTemplate> tpl;
  base::Error err = PageTemplate::Parse("index.html", text, &tpl);
  EXPECT_FALSE(err) << err.Text() << "\n" << text;
  return tpl;
}

// Renders `text` over every lyric, with and without an origin, both as
// pages render (from the compiled program where it covers the template, as
// `compiled` expects, else through the engine from the page's dictionary)
// and through the engine from its own dictionary, and expects the same bytes
// and the same outcome.
void expectSamePages(const std::string& text, bool compiled) {
  std::unique_ptr<PageTemplate> tpl = parse(text);
  if (tpl == nullptr) return;
  ASSERT_EQ(tpl->Compiled(), compiled) << text;
  for (const Lyric& lyric : lyrics()) {
    for (std::string_view origin : {"", "https://example.org:8443"}) {
      std::string got, want;
      const bool gotOk = tpl->Render(lyric, origin, &got);
      const bool wantOk = tpl->RenderThroughEngineDictionary(lyric, origin, &want);
      ASSERT_EQ(got, want) << text << "\nseed " << lyric.Seed << ", origin " << origin;
      ASSERT_EQ(gotOk, wantOk) << text;
      if (!compiled) continue;
      std::string engine;
      ASSERT_TRUE(tpl->RenderThroughEngine(lyric, origin, &engine));
      ASSERT_EQ(got, engine) << text;
    }
  }
}

// Prints every name, escaped for HTML text, for <pre> and not at all.
std::string allNames() {
  std::string s;
  for (const char* name : kNames) {
    s += std::string("[") + name + ":{{" + name + "}}|{{" + name + ":pre_escape}}|{{" + name +
         ":none}}]";
  }
  return s;
}

// Each name looked up at every depth of every chain of up to three
// sections, the same section nested in itself included: a section's
// children, which level sets a name, and what a level falls back to all
// show in these pages.
TEST(PageDictionaryTest, AnswersAsTheEngineDictionaryAtEveryDepth) {
  std::vector<std::vector<const char*>> chains = {{}};
  for (size_t depth = 0; depth < 3; ++depth) {
    const size_t n = chains.size();
    for (size_t i = 0; i < n; ++i) {
      if (chains[i].size() != depth) continue;
      for (const char* section : kSections) {
        chains.push_back(chains[i]);
        chains.back().push_back(section);
      }
    }
  }
  ASSERT_EQ(chains.size(), 1 + 8 + 64 + 512u);
  for (const auto& chain : chains) {
    std::string text = "{{%AUTOESCAPE context=\"HTML\"}}";
    for (const char* section : chain) text += std::string("{{#") + section + "}}(" + section;
    text += allNames();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      text += std::string(")") + "{{/" + *it + "}}";
    expectSamePages(text, /*compiled=*/true);
    if (HasFatalFailure()) return;
  }
}

// Separators, values in attributes, scripts and URLs, and the page that
// ships with the service.
TEST(PageDictionaryTest, AnswersAsTheEngineDictionaryInEveryContext) {
  const char* const templates[] = {
      "{{#LINE}}{{#TEXT}}{{BODY}}{{/TEXT}}{{#LINE_separator}}, {{/LINE_separator}}{{/LINE}}",
      "{{%AUTOESCAPE context=\"HTML\"}}<a href=\"/x?t={{SOURCE_TITLE}}\" "
      "title=\"{{OG_DESCRIPTION}}\">{{#LINE}}{{#TEXT}}<b data-n={{SOURCE_NO}}>{{BODY}}</b>"
      "{{#SOURCE}}<i title='{{SOURCE_TITLE}}'>{{SOURCE_NO}}</i>{{/SOURCE}}{{/TEXT}}{{/LINE}}</a>"
      "<script>var s = '{{STRING}}', n = {{SEED}};</script><pre>{{STRING:pre_escape}}</pre>"
      "<a href=\"{{OG_URL}}\">{{OG_IMAGE:url_query_escape}}</a>{{>INCLUDED}}",
      "{{%AUTOESCAPE context=\"JAVASCRIPT\"}}var l = [{{#LINE}}'{{BODY}}',{{/LINE}}];",
  };
  // Only the shipped page is one the program covers.
  for (const char* text : templates) expectSamePages(text, /*compiled=*/false);
  expectSamePages(
      [] {
        std::string text;
        FILE* f = fopen(KELO_SOURCE_DIR "/tmpl/index.html", "rb");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
        return text;
      }(),
      /*compiled=*/true);
}

}  // namespace
}  // namespace kelo
