/*
 * Checks rendered pages against exact text or against fragments they must and must not hold. One
 * sample lyric, with a sourced line, a blank and a fallback, goes either through small templates
 * that render() parses anew at each call or through the shipped page loaded from the source tree.
 * Failed loads are checked by their error text and by the output pointer staying null.
 */
#include "server/handlers/page_template.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/lyric_builder.h"
#include "tests/support/temp_dir.h"

namespace kelo {
namespace {

// A lyric with a line holding markup, a blank entry and a fallback line.
Lyric sampleLyric() {
  // Text and title both hold markup, so each shows its own escaping. Build's numbers come out as
  // MAX_ID 120 and SEED -42.
  return testing_support::LyricBuilder()
      .Line("<i>x</i> & y", 7, "<b>A</b>")
      .Blank()
      .Fallback()
      .Build(120, -42);
}

// The brackets show where each entry starts and ends, and " -" marks the NO_SOURCE branch.
constexpr char kLinesTemplate[] =
    "{{%AUTOESCAPE context=\"HTML\"}}"
    "{{MAX_ID}}/{{SEED}}|"
    "{{#LINE}}{{#BLANK}}[blank]{{/BLANK}}{{#TEXT}}[{{BODY}}"
    "{{#SOURCE}} #{{SOURCE_NO}} {{SOURCE_TITLE}}{{/SOURCE}}"
    "{{#NO_SOURCE}} -{{/NO_SOURCE}}]{{/TEXT}}{{/LINE}}";

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed parse
// tpl is null and the result is an empty string.
std::string render(const std::string& text, const Lyric& lyric) {
  std::unique_ptr<PageTemplate> tpl;
  base::Error err = PageTemplate::Parse("index.html", text, &tpl);
  EXPECT_FALSE(err) << err.Text();
  std::string out;
  if (tpl) {
    EXPECT_TRUE(tpl->Render(lyric, &out));
  }
  return out;
}

TEST(PageTemplateTest, LinesBlanksSourcesAndEscaping) {
  EXPECT_EQ(render(kLinesTemplate, sampleLyric()),
            "120/-42|[&lt;i&gt;x&lt;/i&gt; &amp; y #7 &lt;b&gt;A&lt;/b&gt;][blank]"
            "[エラーだよぉ -]");
}

// A template that forgot the pragma is escaped all the same.
TEST(PageTemplateTest, EscapesWithoutPragma) {
  // With no BLANK section in the template, the blank entry writes nothing and the two texts meet.
  EXPECT_EQ(render("<p>{{#LINE}}{{#TEXT}}{{BODY}}{{/TEXT}}{{/LINE}}</p>", sampleLyric()),
            "<p>&lt;i&gt;x&lt;/i&gt; &amp; yエラーだよぉ</p>");
}

TEST(PageTemplateTest, JsonInScriptIsTheDocumentItself) {
  Lyric lyric = sampleLyric();
  std::string out = render(
      "{{%AUTOESCAPE context=\"HTML\"}}<script type=\"application/json\">{{JSON:none}}</script>"
      "<pre>{{STRING:pre_escape}}</pre><p>{{STRING}}</p>",
      lyric);
  // The blank entry leaves two line feeds in a row: pre_escape keeps them, the default escaping
  // makes them two spaces.
  EXPECT_EQ(out, "<script type=\"application/json\">" + lyric.JSON() +
                     "</script><pre>&lt;i&gt;x&lt;/i&gt; &amp; y\n\nエラーだよぉ</pre>"
                     "<p>&lt;i&gt;x&lt;/i&gt; &amp; y  エラーだよぉ</p>");
  EXPECT_EQ(out.find("<i>"), std::string::npos);
}

TEST(PageTemplateTest, LoadErrors) {
  testing_support::TempDir dir;
  std::unique_ptr<PageTemplate> tpl;
  base::Error err = PageTemplate::Load(dir.Sub("missing.html"), &tpl);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + dir.Sub("missing.html") + ": No such file or directory");
  EXPECT_EQ(tpl, nullptr);

  // Opening a directory for reading succeeds here and the read fails, so this reaches readFile's
  // second error.
  err = PageTemplate::Load(dir.path().string(), &tpl);  // a directory
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Is a directory"), std::string::npos) << err.Text();

  err = PageTemplate::Parse("index.html", "{{#LINE}}never closed", &tpl);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("index.html"), std::string::npos) << err.Text();
  EXPECT_EQ(tpl, nullptr);
}

// The page that ships with the service shows every line, escaped, and carries
// the JSON document unchanged.
TEST(PageTemplateTest, ShippedPage) {
  std::unique_ptr<PageTemplate> tpl;
  base::Error err = PageTemplate::Load(KELO_SOURCE_DIR "/tmpl/index.html", &tpl);
  // ASSERT, since tpl would be null below.
  ASSERT_FALSE(err) << err.Text();
  Lyric lyric = sampleLyric();
  std::string out;
  ASSERT_TRUE(tpl->Render(lyric, &out));
  EXPECT_NE(out.find("&lt;i&gt;x&lt;/i&gt; &amp; y"), std::string::npos);
  EXPECT_NE(out.find("&lt;b&gt;A&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(out.find("エラーだよぉ"), std::string::npos);
  EXPECT_NE(out.find(lyric.JSON()), std::string::npos);
  EXPECT_EQ(out.find("<i>"), std::string::npos);
  // Looks for the title's own opening, so bold markup elsewhere in the page does not matter.
  EXPECT_EQ(out.find("<b>A"), std::string::npos);
}

}  // namespace
}  // namespace kelo
